"""Registering a model artifact against what a Python user would write without us.

- ours: ModelRegistry.register, which reads the file once, hashing each chunk (SHA-256) as it
  writes it to a temporary file beside the destination, flushes that file to disk (fsync) and
  renames it, then writes the model's index file the same way;
- copy+hash: shutil.copyfile to the destination, then hashlib.file_digest of the copy; its copy
  is still waiting in memory to be written when it finishes;
- copy+hash+fsync: the same, then os.fsync of the copy, which makes it as durable as ours.

Artifacts of 64 MiB and 256 MiB, one run per side, each side in a fresh subprocess whose peak
resident memory (ru_maxrss) is reported: ours stays flat as the artifact grows. Run in the
temporary directory (a disk: ours also waits for the device there, the plain peer does not) and,
when there is one, in /dev/shm (memory: no side waits for a device, so the ratio is that of the
work itself). Goal: ours >= 0.9x the speed of copy+hash.
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

SIZES_MIB = [64, 256]

OURS = """
import resource, sys, time
from vesk_quant._native import registry as reg
source, store = sys.argv[1], sys.argv[2]
r = reg.ModelRegistry(reg.LocalStorage(store), None)
start = time.perf_counter()
v = r.register("bench", source, "")
elapsed = time.perf_counter() - start
print(elapsed, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, v["artifact_hash"])
"""

PEER = """
import hashlib, os, resource, shutil, sys, time
source, store, flush = sys.argv[1], sys.argv[2], sys.argv[3] == "fsync"
os.makedirs(store)
dest = os.path.join(store, "model.bin")
start = time.perf_counter()
shutil.copyfile(source, dest)
with open(dest, "rb") as f:
    digest = hashlib.file_digest(f, "sha256").hexdigest()
    if flush:
        os.fsync(f.fileno())
elapsed = time.perf_counter() - start
print(elapsed, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, digest)
"""


def run(args):
    # Each side starts with nothing waiting to be written back, so none pays for another's writes.
    os.sync()
    out = subprocess.run([sys.executable, "-c", *map(str, args)], capture_output=True, text=True,
                         check=True).stdout.split()
    return float(out[0]), int(out[1]) / 1024, out[2]


def bench_in(where, label):
    print(f"\n{label}: {where}")
    print(f"{'artifact':>9} {'ours s':>8} {'copy+hash s':>12} {'ratio':>6} {'+fsync s':>9} {'ratio':>6}"
          f"   {'ours MiB':>9} {'peer MiB':>9}")
    peaks = {}
    with tempfile.TemporaryDirectory(dir=where) as tmp:
        work = Path(tmp)
        for size in SIZES_MIB:
            source = work / f"artifact-{size}.bin"
            with open(source, "wb") as f:
                for _ in range(size):
                    f.write(os.urandom(1 << 20))
            peer_t, peer_mem, peer_hash = run([PEER, source, work / f"peer-{size}", "-"])
            synced_t, _, synced_hash = run([PEER, source, work / f"synced-{size}", "fsync"])
            ours_t, ours_mem, ours_hash = run([OURS, source, work / f"ours-{size}"])
            assert ours_hash == peer_hash == synced_hash, "the sides disagree on the digest"
            peaks[size] = ours_mem
            print(f"{size:>6} MiB {ours_t:>8.3f} {peer_t:>12.3f} {peer_t / ours_t:>5.2f}x {synced_t:>9.3f} "
                  f"{synced_t / ours_t:>5.2f}x   {ours_mem:>9.1f} {peer_mem:>9.1f}")
            for p in (source, work / f"peer-{size}", work / f"synced-{size}", work / f"ours-{size}"):
                subprocess.run(["rm", "-rf", str(p)], check=True)
    small, large = SIZES_MIB
    print(f"peak memory of ours, {large} MiB over {small} MiB artifact: {peaks[large] - peaks[small]:+.1f} MiB")


def main():
    bench_in(tempfile.gettempdir(), "temporary directory")
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        bench_in("/dev/shm", "memory file system")
    print("\nratio: peer time / our time (goal >= 0.90x against copy+hash)")


if __name__ == "__main__":
    main()
