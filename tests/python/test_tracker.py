"""Experiment tracking from Python: the memory tracker, run directories on disk, conversions and errors."""
import decimal
import fractions
import gc
import json
import logging
import math
import os
import re
import resource
import signal
from pathlib import Path

import numpy as np
import pytest

from vesk_quant._native import tracker as tr


def params_of(t):
    return json.loads(Path(t.run_dir, "params.json").read_text(encoding="utf-8"))


def metric_lines(t):
    path = Path(t.run_dir, "metrics.jsonl")
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def steps_of(t):
    return [line["step"] for line in metric_lines(t)]


class FileSizeLimit:
    """While active, no file of this process may grow past `size`: the write that would fails."""

    def __init__(self, size):
        self.size = size

    def __enter__(self):
        self.handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        self.previous = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (self.size, self.previous[1]))

    def __exit__(self, *exc):
        resource.setrlimit(resource.RLIMIT_FSIZE, self.previous)
        signal.signal(signal.SIGXFSZ, self.handler)


def test_module_surface_signatures_and_docstrings():
    names = [n for n in vars(tr) if not n.startswith("__") or n == "__version__"]
    assert names == ["MemoryTracker", "LocalTracker", "py_memory_tracker_run_id", "__version__"]
    assert tr.__version__ == "0.1.1"
    assert tr.MemoryTracker.__text_signature__ == "()"
    assert tr.MemoryTracker.__doc__ == "Tracker Python 接口"
    assert tr.LocalTracker.__text_signature__ == "(base_dir)"
    assert tr.LocalTracker.__doc__ == "LocalTracker Python 接口"
    assert tr.py_memory_tracker_run_id.__text_signature__ == "(tracker)"
    assert tr.py_memory_tracker_run_id.__doc__ == "便捷函数：获取运行 ID"
    signatures = {
        "log_param": "($self, key, value)",
        "log_metric": "($self, key, value, step)",
        "set_tag": "($self, key, value)",
        "finish": "($self, status)",
        "get_metrics": "($self)",
        "flush": "($self)",
    }
    for cls in (tr.MemoryTracker, tr.LocalTracker):
        for name, signature in signatures.items():
            if hasattr(cls, name):
                assert getattr(cls, name).__text_signature__ == signature, (cls, name)
    assert not hasattr(tr.MemoryTracker, "flush")
    assert not hasattr(tr.LocalTracker, "set_tag") and not hasattr(tr.LocalTracker, "get_metrics")
    assert tr.MemoryTracker.__module__ == "builtins"


def test_memory_tracker_run_id_repr_and_function_agree():
    t = tr.MemoryTracker()
    assert re.fullmatch(r"run_\d{13}", t.run_id)
    assert repr(t) == f'MemoryTracker(run_id="{t.run_id}")'
    assert tr.py_memory_tracker_run_id(t) == t.run_id
    assert tr.py_memory_tracker_run_id(tracker=t) == t.run_id
    with pytest.raises(AttributeError):
        t.run_id = "x"


def test_py_memory_tracker_run_id_refuses_anything_but_a_memory_tracker(tmp_path):
    for wrong in (tr.LocalTracker(str(tmp_path)), "run_1", None):
        with pytest.raises(TypeError, match="argument 'tracker'"):
            tr.py_memory_tracker_run_id(wrong)


def test_get_metrics_keys_by_key_and_step_in_logging_order():
    t = tr.MemoryTracker()
    assert t.get_metrics() == {}
    t.log_metric("loss", 0.5, 0)
    t.log_metric("loss", 0.25, 1)
    t.log_metric("acc", 3, 0)
    t.log_metric("loss", 0.75, 0)  # same key and step: later value, first place
    metrics = t.get_metrics()
    assert list(metrics.items()) == [("loss/0", 0.75), ("loss/1", 0.25), ("acc/0", 3.0)]
    assert type(metrics["acc/0"]) is float


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (True, {"Bool": True}),
        (False, {"Bool": False}),
        (np.bool_(True), {"Bool": True}),
        (3, {"Int": 3}),
        (-(2**63), {"Int": -(2**63)}),
        (np.int64(-5), {"Int": -5}),
        (2**63, {"Float": float(2**63)}),
        (2**70, {"Float": float(2**70)}),
        (0.001, {"Float": 0.001}),
        (np.float32(0.5), {"Float": 0.5}),
        (fractions.Fraction(1, 4), {"Float": 0.25}),
        (decimal.Decimal("2.5"), {"Float": 2.5}),
        (math.nan, {"Float": None}),
        (math.inf, {"Float": None}),
        ("3", {"String": "3"}),
        ("", {"String": ""}),
    ],
)
def test_param_values_convert_by_the_first_matching_rule(tmp_path, value, expected):
    t = tr.LocalTracker(str(tmp_path))
    t.log_param("p", value)
    assert params_of(t) == {"p": expected}


@pytest.mark.parametrize("value", [None, b"x", [1], {"a": 1}, object(), 1j])
def test_unsupported_param_values_raise_type_error(tmp_path, value):
    for t in (tr.MemoryTracker(), tr.LocalTracker(str(tmp_path))):
        with pytest.raises(TypeError, match=r"^unsupported param value type \(must be bool, int, float, or str\)$"):
            t.log_param("p", value)


def test_an_int_too_large_even_for_a_float_says_so(tmp_path):
    with pytest.raises(OverflowError):
        tr.MemoryTracker().log_param("p", 2**2000)


def test_params_json_is_pretty_and_holds_one_member_per_key(tmp_path):
    t = tr.LocalTracker(str(tmp_path))
    t.log_param("a", 1)
    t.log_param("b", "x")
    t.log_param("a", 2.5)
    text = Path(t.run_dir, "params.json").read_text(encoding="utf-8")
    assert json.loads(text) == {"a": {"Float": 2.5}, "b": {"String": "x"}}
    assert '\n  "a": {\n    "Float": 2.5\n  }' in text and not text.endswith("\n")


@pytest.mark.parametrize(("status", "written"), [("completed", "FINISHED"), ("failed", "FAILED"),
                                                 ("killed", "KILLED"), ("running", "RUNNING")])
def test_finish_writes_the_status_name(tmp_path, status, written):
    t = tr.LocalTracker(str(tmp_path))
    t.log_metric("m", 1.0, 0)
    t.finish(status)
    record = json.loads(Path(t.run_dir, "status.json").read_text(encoding="utf-8"))
    assert list(record) == ["end_time", "status"]
    assert record["status"] == written
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", record["end_time"])
    assert steps_of(t) == [0]


@pytest.mark.parametrize("status", ["FINISHED", "done", "Completed", "", "completed "])
def test_an_unknown_status_is_refused_and_changes_nothing(tmp_path, status):
    t = tr.LocalTracker(str(tmp_path))
    t.log_metric("m", 1.0, 0)
    with pytest.raises(ValueError, match="^invalid status$"):
        t.finish(status)
    with pytest.raises(ValueError, match="^invalid status$"):
        tr.MemoryTracker().finish(status)
    assert os.listdir(t.run_dir) == [], "neither flushed nor finished"
    with pytest.raises(TypeError):
        t.finish(1)


def test_log_metric_arguments(tmp_path):
    t = tr.LocalTracker(str(tmp_path))
    t.log_metric("m", 2, 0)
    t.log_metric("m", np.float64(0.5), 2**64 - 1)
    t.log_metric("m", math.nan, 1)
    with pytest.raises(OverflowError):
        t.log_metric("m", 1.0, -1)
    with pytest.raises(OverflowError):
        t.log_metric("m", 1.0, 2**64)
    with pytest.raises(TypeError, match="argument 'value'"):
        t.log_metric("m", "1.0", 0)
    with pytest.raises(TypeError, match="argument 'key'"):
        t.log_metric(1, 1.0, 0)
    with pytest.raises(TypeError):
        t.log_metric("m", 1.0)
    t.flush()
    lines = metric_lines(t)
    assert [(m["key"], m["value"], m["step"]) for m in lines] == [
        ("m", {"Scalar": 2.0}, 0), ("m", {"Scalar": 0.5}, 2**64 - 1), ("m", {"Scalar": None}, 1)]
    assert list(lines[0]) == ["key", "value", "step", "timestamp"]
    assert list(lines[0]["timestamp"]) == ["secs_since_epoch", "nanos_since_epoch"]
    assert 0 <= lines[0]["timestamp"]["nanos_since_epoch"] < 10**9


def test_flush_writes_each_entry_once_and_an_empty_flush_creates_the_file(tmp_path):
    t = tr.LocalTracker(str(tmp_path))
    assert repr(t) == f'LocalTracker(run_id="{t.run_id}")'
    assert re.fullmatch(r"run_\d{8}_\d{6}(_\d+)?", t.run_id)
    assert os.listdir(t.run_dir) == []
    t.flush()
    assert Path(t.run_dir, "metrics.jsonl").read_bytes() == b""
    for step in range(3):
        t.log_metric("loss", 1.0 / (step + 1), step)
    t.flush()
    t.flush()
    assert steps_of(t) == [0, 1, 2]


def test_base_dir_must_be_a_str_without_nul(tmp_path):
    with pytest.raises(TypeError, match="argument 'base_dir'"):
        tr.LocalTracker(tmp_path)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        tr.LocalTracker(str(tmp_path / "a\0b"))
    assert not (tmp_path / "a").exists()


def test_a_base_dir_that_cannot_be_created_raises_the_io_diagnostic(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(RuntimeError, match=r'^Io\("Not a directory \(os error 20\)"\)$'):
        tr.LocalTracker(str(tmp_path / "file" / "runs"))


def test_run_dir_is_absolute_and_stays_put_when_the_working_directory_changes(tmp_path, monkeypatch):
    (tmp_path / "one").mkdir()
    (tmp_path / "two").mkdir()
    monkeypatch.chdir(tmp_path / "one")
    t = tr.LocalTracker("runs")
    assert t.run_dir == str(tmp_path / "one" / "runs" / t.run_id)
    monkeypatch.chdir(tmp_path / "two")
    t.log_param("a", 1)
    t.log_metric("m", 1.0, 0)
    t.finish("completed")
    assert sorted(os.listdir(tmp_path / "one" / "runs" / t.run_id)) == ["metrics.jsonl", "params.json", "status.json"]
    assert not (tmp_path / "two" / "runs").exists()
    with pytest.raises(AttributeError):
        t.run_dir = "elsewhere"


def test_trackers_made_together_each_get_a_directory_of_their_own(tmp_path):
    trackers = [tr.LocalTracker(str(tmp_path)) for _ in range(6)]
    for i, t in enumerate(trackers):
        t.log_param("who", i)
    ids = [t.run_id for t in trackers]
    assert len(set(ids)) == len(ids)
    assert sorted(os.listdir(tmp_path)) == sorted(ids)
    # Names of the same second continue with _1, _2, ... from the plain name.
    stamp = re.compile(r"(run_\d{8}_\d{6})(?:_(\d+))?")
    by_second = {}
    for run_id in ids:
        m = stamp.fullmatch(run_id)
        by_second.setdefault(m.group(1), []).append(int(m.group(2) or 0))
    for suffixes in by_second.values():
        assert suffixes == list(range(len(suffixes)))
    for i, t in enumerate(trackers):
        assert params_of(t) == {"who": {"Int": i}}


def test_a_failed_flush_leaves_the_file_whole_and_the_next_one_writes_each_entry_once(tmp_path):
    t = tr.LocalTracker(str(tmp_path))
    metrics = Path(t.run_dir, "metrics.jsonl")
    t.log_metric("m", 1.0, 0)
    t.flush()
    before = metrics.read_bytes()
    for step in range(1, 300):
        t.log_metric("m", 1.0, step)
    with FileSizeLimit(len(before) + 5000):
        with pytest.raises(RuntimeError, match=r'^Io\("File too large \(os error 27\)"\)$'):
            t.flush()
        assert metrics.read_bytes() == before
        with pytest.raises(RuntimeError, match=r"^Io\("):
            t.finish("completed")
    assert not Path(t.run_dir, "status.json").exists()
    t.finish("completed")
    assert steps_of(t) == list(range(300))


def test_a_failed_log_param_keeps_the_old_file_and_the_new_value(tmp_path):
    t = tr.LocalTracker(str(tmp_path))
    t.log_param("a", 1)
    before = Path(t.run_dir, "params.json").read_bytes()
    with FileSizeLimit(len(before) + 10):
        with pytest.raises(RuntimeError, match=r'^Io\("File too large \(os error 27\)"\)$'):
            t.log_param("big", "x" * 1000)
    assert Path(t.run_dir, "params.json").read_bytes() == before
    assert sorted(os.listdir(t.run_dir)) == ["params.json"], "no temporary file is left"
    t.log_param("c", True)
    assert params_of(t) == {"a": {"Int": 1}, "big": {"String": "x" * 1000}, "c": {"Bool": True}}


def test_finish_fails_with_io_when_metrics_jsonl_cannot_be_opened(tmp_path):
    t = tr.LocalTracker(str(tmp_path))
    Path(t.run_dir, "metrics.jsonl").mkdir()
    t.log_metric("m", 1.0, 0)
    with pytest.raises(RuntimeError, match=r'^Io\("Is a directory \(os error 21\)"\)$'):
        t.finish("completed")
    assert not Path(t.run_dir, "status.json").exists()


def test_dropping_a_tracker_flushes_its_buffer(tmp_path):
    t = tr.LocalTracker(str(tmp_path))
    run_dir = t.run_dir
    t.log_metric("m", 1.0, 0)
    t.flush()
    t.log_metric("m", 2.0, 1)
    t.log_metric("m", 3.0, 2)
    del t
    gc.collect()
    lines = Path(run_dir, "metrics.jsonl").read_text().splitlines()
    assert [json.loads(line)["step"] for line in lines] == [0, 1, 2]


def test_a_failed_flush_on_drop_is_logged_not_raised(tmp_path, caplog):
    t = tr.LocalTracker(str(tmp_path))
    run_dir = t.run_dir
    Path(run_dir, "metrics.jsonl").mkdir()
    t.log_metric("m", 1.0, 0)
    with caplog.at_level(logging.ERROR, logger="vesk_quant.tracker"):
        del t
        gc.collect()
    [record] = [r for r in caplog.records if r.name == "vesk_quant.tracker"]
    assert record.levelno == logging.ERROR
    assert record.fields == {"run_dir": run_dir, "entries": "1", "error": 'Io("Is a directory (os error 21)")'}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_does_not_flush_the_parents_buffer(tmp_path):
    t = tr.LocalTracker(str(tmp_path))
    metrics = Path(t.run_dir, "metrics.jsonl")
    t.log_metric("m", 1.0, 0)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            del t
            gc.collect()
            code = 3 if metrics.exists() else 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, "the child wrote the parent's buffer"
    assert not metrics.exists()
    del t
    gc.collect()
    assert len(metrics.read_text().splitlines()) == 1


def test_methods_borrow_for_reading_so_trackers_can_be_shared_by_threads(tmp_path):
    import threading

    t = tr.LocalTracker(str(tmp_path))

    def work(i):
        for step in range(500):
            t.log_metric(f"k{i}", float(step), step)
            if step % 50 == 0:
                t.flush()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    t.finish("completed")
    by_key = {}
    for line in metric_lines(t):
        by_key.setdefault(line["key"], []).append(line["step"])
    assert by_key == {f"k{i}": list(range(500)) for i in range(4)}
