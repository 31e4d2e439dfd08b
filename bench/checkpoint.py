"""Saving and loading a training checkpoint with 10 MB of policy state, three ways, in one run.

- ours: distributed.py_save_checkpoint / py_load_checkpoint_full (the JSON text of the record);
- json: what a Python user would write without us: json.dumps of the same record with each
  state as a list of ints, and json.loads plus bytes() back;
- pickle: pickle.dumps / pickle.loads of the record with the states as bytes (not a text format,
  shown for scale).

Times are the best of a few runs. Peak memory is measured in a forked child per operation: the
rise of the resident set's high-water mark over its size when the operation starts, so memory
allocated by the native code counts as much as Python's own.
"""
import ctypes
import json
import os
import pickle
import time

from vesk_quant import distributed as dist

STATE_BYTES = 10 * 1024 * 1024


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def peak_rise(fn):
    """Bytes the resident set rose to above its size when fn started, measured in a child."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            # Memory freed earlier but still resident would be reused unseen: hand it back first.
            # Then reset the high-water mark (inherited from the parent) to the current size.
            ctypes.CDLL("libc.so.6").malloc_trim(0)
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            before = status_bytes("VmRSS")
            fn()
            peak = status_bytes("VmHWM")
            os.write(write_end, str(max(0, peak - before)).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        value = pipe.read()
    os.waitpid(pid, 0)
    return int(value)


def main():
    state = os.urandom(STATE_BYTES)
    optimizer = os.urandom(STATE_BYTES // 10)
    rng = os.urandom(64)

    def ours_save():
        return dist.py_save_checkpoint(7, state, optimizer, rng)

    text = ours_save()

    def ours_load():
        return dist.py_load_checkpoint_full(text)

    def json_save():
        return json.dumps({"iteration": 7, "policy_state": list(state), "optimizer_state": list(optimizer),
                           "rng_state": list(rng), "metrics_history": [], "timestamp_ms": 0})

    json_text = json_save()

    def json_load():
        d = json.loads(json_text)
        return bytes(d["policy_state"]), bytes(d["optimizer_state"]), bytes(d["rng_state"])

    def pickle_save():
        return pickle.dumps({"iteration": 7, "policy_state": state, "optimizer_state": optimizer, "rng_state": rng,
                             "metrics_history": [], "timestamp_ms": 0}, protocol=pickle.HIGHEST_PROTOCOL)

    blob = pickle_save()

    def pickle_load():
        return pickle.loads(blob)

    loaded = ours_load()
    assert loaded["policy_state"] == state and loaded["optimizer_state"] == optimizer
    assert json_load()[0] == state and pickle_load()["policy_state"] == state

    mb = len(text) / 1e6
    print(f"checkpoint: {STATE_BYTES / 2**20:.0f} MiB policy + {len(optimizer) / 2**20:.0f} MiB optimiser state; "
          f"our text {mb:.1f} MB, json's {len(json_text) / 1e6:.1f} MB, pickle {len(blob) / 1e6:.1f} MB")
    rows = [("save", ours_save, json_save, pickle_save), ("load", ours_load, json_load, pickle_load)]
    for name, ours, peer, pick in rows:
        t_ours, t_json, t_pickle = best_of(ours), best_of(peer), best_of(pick)
        m_ours, m_json, m_pickle = peak_rise(ours), peak_rise(peer), peak_rise(pick)
        print(f"{name}: ours {t_ours * 1e3:8.1f} ms  json {t_json * 1e3:8.1f} ms  pickle {t_pickle * 1e3:8.1f} ms   "
              f"ratio vs json {t_json / t_ours:6.1f}x   vs pickle {t_pickle / t_ours:6.2f}x")
        print(f"{name} peak memory: ours {m_ours / 1e6:7.1f} MB ({m_ours / len(text):.2f}x our text)  "
              f"json {m_json / 1e6:7.1f} MB  pickle {m_pickle / 1e6:7.1f} MB")


if __name__ == "__main__":
    main()
