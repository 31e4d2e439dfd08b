"""Nothing acknowledged is lost when the process dies: a child writes in a loop and is killed
with SIGKILL at random moments, again and again over the same directories, and after every kill
the files must hold every write the child had seen acknowledged, exactly once."""
import collections
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from crash_child import expected_param

CHILD = Path(__file__).with_name("crash_child.py")
KILLS = 50
BUDGET_S = 18.0  # the loop stops early rather than run long on a loaded machine


class Acks:
    """What the children reported, by run."""

    def __init__(self):
        self.params = collections.defaultdict(set)
        self.metrics = collections.Counter()
        self.finished = set()
        self.runs = []
        self.versions = {}  # (model, version) -> SHA-256, in acknowledgement order
        self.promoted = set()

    def read(self, text):
        for line in text.splitlines():
            kind, run, *rest = line.split(" ")
            if kind == "run":
                assert run not in self.runs, f"run directory {run} handed out twice"
                self.runs.append(run)
            elif kind == "param":
                self.params[run].add(rest[0])
            elif kind == "metrics":
                self.metrics[run] = max(self.metrics[run], int(rest[0]))
            elif kind == "finished":
                self.finished.add(run)
            elif kind == "registered":
                key = (run, rest[0])  # the model name stands where the run id does
                earlier = [int(v.split(".")[2]) for (name, v) in self.versions if name == run]
                assert key not in self.versions, f"version {key} handed out twice"
                assert int(rest[0].split(".")[2]) > max(earlier, default=-1), f"{key} numbered below earlier ones"
                self.versions[key] = rest[1]
            elif kind == "promoted":
                self.promoted.add((run, rest[0]))
            else:
                raise AssertionError(f"unknown report {line!r}")


def read_json(path):
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except json.JSONDecodeError as e:
        raise AssertionError(f"{path} does not parse: {e}: {path.read_bytes()[:200]!r}") from None


def check_tracker(base, acks, fresh_runs):
    runs_on_disk = {p.name for p in base.iterdir()} if base.exists() else set()
    assert set(acks.runs) <= runs_on_disk
    for run in runs_on_disk:
        run_dir = base / run
        params_path, status_path = run_dir / "params.json", run_dir / "status.json"
        params = read_json(params_path) if params_path.exists() else {}
        if status_path.exists():
            assert read_json(status_path)["status"] == "FINISHED"
        for key in acks.params[run]:
            assert key in params, f"{run}: acknowledged parameter {key} missing"
        for key, value in params.items():
            expected = expected_param(key)
            kind = {bool: "Bool", int: "Int", float: "Float", str: "String"}[type(expected)]
            assert value == {kind: expected}, f"{run}: {key} = {value}"
        if run in acks.finished:
            assert status_path.exists(), f"{run}: acknowledged finish but no status.json"
    # The metric logs only change while their run's child lives: read those of the runs just made.
    for run in fresh_runs:
        path = base / run / "metrics.jsonl"
        text = path.read_bytes() if path.exists() else b""
        # Only the last line may be torn (by a flush that never returned): it is not read.
        *complete, _torn = text.split(b"\n")
        steps = [json.loads(line)["step"] for line in complete]
        # Flushes append whole batches in logging order: the lines are steps 0, 1, 2, ... each once.
        assert steps == list(range(len(steps))), f"{run}: steps out of order or repeated"
        assert len(steps) >= acks.metrics[run], (
            f"{run}: {acks.metrics[run]} steps acknowledged, {len(steps)} on disk")


def check_registry(base, acks):
    """Every index parses; every version it lists has its artifact with the recorded hash and
    size; every acknowledged registration and promotion is there."""
    recorded = {}
    for index in base.glob("*/registry.json"):
        records = read_json(index)
        versions = ["{major}.{minor}.{patch}".format(**r["version"]) for r in records]
        assert len(set(versions)) == len(versions), f"{index}: a version listed twice"
        assert sum(r["stage"] == "production" for r in records) <= 1, f"{index}: two in production"
        for record, version in zip(records, versions):
            stored = base / record["storage_uri"]
            assert hashlib.sha256(stored.read_bytes()).hexdigest() == record["artifact_hash"], stored
            assert stored.stat().st_size == record["artifact_size_bytes"], stored
            recorded[(record["name"], version)] = record
    for key, digest in acks.versions.items():
        assert key in recorded, f"acknowledged {key} missing from the index"
        assert recorded[key]["artifact_hash"] == digest, f"{key}: artifact overwritten"
    for key in acks.promoted:
        assert recorded[key]["stage"] in ("production", "archived"), key


@pytest.mark.skipif(sys.platform != "linux", reason="SIGKILL of a child process")
def test_nothing_acknowledged_is_lost_when_the_writer_is_killed(tmp_path):
    rng = random.Random(20260109)
    acks = Acks()
    kills = 0
    started = time.monotonic()
    while kills < KILLS and time.monotonic() - started < BUDGET_S:
        stderr_path = tmp_path / "child.stderr"
        with open(stderr_path, "wb") as stderr:
            child = subprocess.Popen([sys.executable, str(CHILD), str(tmp_path), str(rng.randrange(2**32))],
                                     stdout=subprocess.PIPE, stderr=stderr)
        first = child.stdout.readline()  # the child is at work
        time.sleep(rng.uniform(0.0, 0.12))
        child.send_signal(signal.SIGKILL)
        reports = (first + child.stdout.read()).decode()
        child.stdout.close()
        assert child.wait() == -signal.SIGKILL, stderr_path.read_text()
        kills += 1
        before = len(acks.runs)
        acks.read(reports)
        check_tracker(tmp_path / "tracker", acks, acks.runs[before:])
        check_registry(tmp_path / "registry", acks)
    assert kills >= 20, f"only {kills} kills in {BUDGET_S} s"
    assert len(acks.runs) > kills and sum(acks.metrics.values()) > 0
    assert len(acks.versions) > kills / 2 and acks.promoted
