"""Logging metrics: our LocalTracker against MLflow's local tracking (SQLite tracking URI), both
writing into one temporary directory, so on the same disk.

- batch: 10^5 metrics. Ours: log_metric for each, then one flush. MLflow: MlflowClient.log_batch
  in chunks of 1000 (its largest batch).
- calls: 10^4 metrics, one call per metric. Ours: log_metric for each, then one flush. MLflow:
  MlflowClient.log_metric for each, every call a committed SQLite transaction. That costs
  milliseconds a call, so MLflow is timed on as many calls as fit in CALLS_BUDGET_S and its time
  for all 10^4 is extrapolated from that rate (`--full` times every call).

Each measurement runs in a fresh interpreter, so ru_maxrss is that side's own peak; the rise is
the peak above the resident size once the imports and the run's set-up were done. Times exclude
imports and set-up (MLflow's database is made once, with its tables and an experiment, and
copied for each of its measurements; the run is created before the clock starts).

Durability differs: each MLflow call commits and syncs the database to the device; our flush
hands whole lines to the operating system in one write (safe from a crash of the process, not
from a power cut) and syncs nothing.
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

BATCH_METRICS = 100_000
CHUNK = 1000
CALL_METRICS = 10_000
CALLS_BUDGET_S = 3.0


def maxrss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def ours(directory, count):
    from vesk_quant._native import tracker as tr

    t = tr.LocalTracker(directory)
    before = maxrss_mib()
    start = time.perf_counter()
    for step in range(count):
        t.log_metric("loss", 1.0 / (step + 1), step)
    t.flush()
    seconds = time.perf_counter() - start
    with open(os.path.join(t.run_dir, "metrics.jsonl"), "rb") as f:
        assert sum(1 for _ in f) == count
    return {"seconds": seconds, "count": count, "timed": count, "before_mib": before}


def mlflow_client(directory):
    import logging

    logging.getLogger("mlflow").setLevel(logging.WARNING)
    logging.getLogger("alembic").setLevel(logging.WARNING)
    from mlflow.tracking import MlflowClient

    return MlflowClient(tracking_uri=f"sqlite:///{os.path.join(directory, 'mlflow.db')}")


def mlflow_template(directory):
    """A database with its tables and one experiment; each MLflow measurement starts from a copy,
    which saves running MLflow's schema migrations twice."""
    mlflow_client(directory).create_experiment("bench")
    return {}


def mlflow_run(directory):
    client = mlflow_client(directory)
    experiment = client.get_experiment_by_name("bench")
    return client, client.create_run(experiment.experiment_id).info.run_id


def stored_metrics(directory, run_id):
    """Rows in MLflow's metric table, counted by SQLite itself (MLflow's own history call takes
    longer than the logging)."""
    import sqlite3

    with sqlite3.connect(os.path.join(directory, "mlflow.db")) as db:
        return db.execute("SELECT COUNT(*) FROM metrics WHERE run_uuid = ?", (run_id,)).fetchone()[0]


def mlflow_batch(directory, count):
    from mlflow.entities import Metric

    client, run_id = mlflow_run(directory)
    now_ms = int(time.time() * 1000)
    before = maxrss_mib()
    start = time.perf_counter()
    for first in range(0, count, CHUNK):
        chunk = [Metric("loss", 1.0 / (step + 1), now_ms, step) for step in range(first, min(first + CHUNK, count))]
        client.log_batch(run_id, metrics=chunk)
    seconds = time.perf_counter() - start
    assert stored_metrics(directory, run_id) == count
    return {"seconds": seconds, "count": count, "timed": count, "before_mib": before}


def mlflow_calls(directory, count, budget_s):
    client, run_id = mlflow_run(directory)
    now_ms = int(time.time() * 1000)
    before = maxrss_mib()
    start = time.perf_counter()
    timed = 0
    while timed < count and (budget_s is None or time.perf_counter() - start < budget_s):
        client.log_metric(run_id, "loss", 1.0 / (timed + 1), now_ms, timed)
        timed += 1
    seconds = time.perf_counter() - start
    assert stored_metrics(directory, run_id) == timed
    return {"seconds": seconds * count / timed, "count": count, "timed": timed, "before_mib": before}


def child(side, directory, budget):
    count = BATCH_METRICS if side.endswith("batch") else CALL_METRICS
    if side == "mlflow-template":
        print(json.dumps(mlflow_template(directory)))
        return
    if side.startswith("ours"):
        result = ours(directory, count)
    elif side == "mlflow-batch":
        result = mlflow_batch(directory, count)
    else:
        result = mlflow_calls(directory, count, None if budget == "none" else float(budget))
    result["peak_mib"] = maxrss_mib()
    print(json.dumps(result))


def measure(side, directory, budget):
    out = subprocess.run([sys.executable, __file__, "--child", side, directory, budget],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    full = "--full" in sys.argv
    budget = "none" if full else str(CALLS_BUDGET_S)
    root = tempfile.mkdtemp(prefix="vesk-bench-tracking-")
    try:
        template = os.path.join(root, "template")
        os.makedirs(template)
        measure("mlflow-template", template, budget)
        results = {}
        for side in ("ours-batch", "mlflow-batch", "ours-calls", "mlflow-calls"):
            directory = os.path.join(root, side)
            os.makedirs(directory)
            if side.startswith("mlflow"):
                shutil.copyfile(os.path.join(template, "mlflow.db"), os.path.join(directory, "mlflow.db"))
            results[side] = measure(side, directory, budget)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    for kind, label in (("batch", f"{BATCH_METRICS} metrics, MLflow log_batch in chunks of {CHUNK}"),
                        ("calls", f"{CALL_METRICS} metrics, one call per metric")):
        o, m = results[f"ours-{kind}"], results[f"mlflow-{kind}"]
        note = "" if m["timed"] == m["count"] else f" (extrapolated from {m['timed']} calls)"
        print(f"{kind}: {label}")
        print(f"  time: ours {o['seconds'] * 1e3:9.1f} ms   MLflow {m['seconds'] * 1e3:9.1f} ms{note}   "
              f"ratio {m['seconds'] / o['seconds']:7.1f}x")
        print(f"  peak memory: ours {o['peak_mib']:6.1f} MiB (rise {o['peak_mib'] - o['before_mib']:5.1f})   "
              f"MLflow {m['peak_mib']:6.1f} MiB (rise {m['peak_mib'] - m['before_mib']:5.1f})   "
              f"ratio {m['peak_mib'] / o['peak_mib']:5.1f}x")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:5])
    else:
        main()
