"""The child process of the crash-safety test (test_crash_safety.py).

Run as ``python crash_child.py BASE_DIR SEED``. It works over BASE_DIR in an endless loop and
reports each write that has been acknowledged (the call returned) as one line on stdout, written
with a single os.write so that a line is never torn. The parent kills it with SIGKILL at a random
moment and checks that every acknowledged write is on disk, exactly once.

Lines (fields separated by single spaces):

    run RUN_ID              a LocalTracker made its run directory under BASE_DIR/tracker
    param RUN_ID KEY        log_param(KEY, expected_param(KEY)) returned
    metrics RUN_ID N        steps 0 .. N-1 of metric "m" have been flushed (by flush, by finish
                            or by dropping the tracker)
    finished RUN_ID         finish("completed") returned
    registered NAME VERSION SHA256
                            ModelRegistry.register returned that version and hash (under
                            BASE_DIR/registry)
    promoted NAME VERSION   promote_to_production returned

More kinds of work are added as more functions like `track_runs`, each reporting its own lines.
"""
import os
import random
import sys
from pathlib import Path

from vesk_quant._native import registry as reg
from vesk_quant._native import tracker as tr


def ack(*fields):
    os.write(1, (" ".join(str(f) for f in fields) + "\n").encode())


def expected_param(key):
    """The value logged under a parameter key, so that the parent can check it."""
    index = int(key[1:])
    return [index, index / 8, f"text {index}", index % 2 == 0][index % 4]


def track_runs(base, rng):
    """One run: a few parameters, batches of metrics each acknowledged by a flush, and an ending
    by finish or by dropping the tracker with metrics still buffered."""
    t = tr.LocalTracker(str(base))
    run = t.run_id
    ack("run", run)
    for i in range(rng.randint(1, 5)):
        key = f"p{i}"
        t.log_param(key, expected_param(key))
        ack("param", run, key)
    step = 0
    for _ in range(rng.randint(1, 4)):
        for _ in range(rng.randint(1, 400)):
            t.log_metric("m", step * 0.5, step)
            step += 1
        t.flush()
        ack("metrics", run, step)
    for _ in range(rng.randint(0, 200)):
        t.log_metric("m", step * 0.5, step)
        step += 1
    if rng.random() < 0.7:
        t.finish("completed")
        ack("metrics", run, step)
        ack("finished", run)
    else:
        del t  # the last reference: the buffered metrics are flushed now
        ack("metrics", run, step)


def register_models(models, scratch, rng):
    """A few registrations of two models from fresh artifact files, some of them promoted."""
    for _ in range(rng.randint(1, 3)):
        name = rng.choice(["alpha", "beta"])
        scratch.write_bytes(rng.randbytes(rng.choice([0, 100, 5000, 200_000])))
        version = models.register(name, str(scratch), "crash test")
        ack("registered", name, version["version"], version["artifact_hash"])
        if rng.random() < 0.4:
            ack("promoted", name, models.promote_to_production(name, version["version"])["version"])


def main(argv):
    base = Path(argv[1])
    rng = random.Random(int(argv[2]))
    # A restarted child opens the registry over what its killed predecessors left.
    models = reg.ModelRegistry(reg.LocalStorage(str(base / "registry")), None)
    scratch = base / f"artifact-{os.getpid()}"
    while True:
        track_runs(base / "tracker", rng)
        register_models(models, scratch, rng)


if __name__ == "__main__":
    main(sys.argv)
