"""Distributed-training configuration and checkpoints from Python: runner, checkpoint texts, store."""
import json
import math
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

from vesk_quant import checkpoints
from vesk_quant._native import distributed as dist

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "distributed.toml"

BASE = {
    "cluster": {"num_workers": 4, "num_cpus_per_worker": 2, "object_store_memory_gb": 8.0},
    "algorithm": {"algorithm": "PPO"},
    "resources": {"num_envs_per_worker": 1, "rollout_fragment_length": 200, "train_batch_size": 4000,
                  "sgd_minibatch_size": 128, "num_sgd_iter": 10},
    "fault_tolerance": {"max_retries": 3, "checkpoint_interval_s": 600, "checkpoint_dir": "/tmp/ck",
                        "keep_checkpoints_num": 5},
}

BASE_TOML = """
[cluster]
num_workers = 4
num_cpus_per_worker = 2
object_store_memory_gb = 8.0

[algorithm]
algorithm = "PPO"

[resources]
num_envs_per_worker = 1
rollout_fragment_length = 200
train_batch_size = 4000
sgd_minibatch_size = 128
num_sgd_iter = 10

[fault_tolerance]
max_retries = 3
checkpoint_interval_s = 600
checkpoint_dir = "/tmp/ck"
keep_checkpoints_num = 5
"""


def changed(section, **values):
    config = json.loads(json.dumps(BASE))
    config[section].update(values)
    return config


def toml_file(tmp_path, text, name="c.toml"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


def test_module_surface_and_docstrings():
    names = [n for n in vars(dist) if not n.startswith("__") or n == "__version__"]
    assert names[:5] == ["DistributedRunner", "py_save_checkpoint", "py_load_checkpoint", "py_serialize_metrics",
                        "py_load_checkpoint_full"]
    assert dist.__version__ == "0.1.1"
    assert dist.DistributedRunner.__text_signature__ == "(config_dict)"
    assert dist.DistributedRunner.__doc__.startswith("分布式训练运行器")
    assert dist.DistributedRunner.from_toml_file.__doc__ == "从 TOML 文件加载"
    assert dist.py_save_checkpoint.__text_signature__ == "(iteration, policy_state, optimizer_state, rng_state)"
    assert dist.py_save_checkpoint.__doc__ == "便捷函数：序列化 TrainingCheckpoint"
    assert dist.py_load_checkpoint.__doc__ == "便捷函数：反序列化 TrainingCheckpoint"
    assert dist.py_serialize_metrics.__doc__.startswith("便捷函数：序列化 StepMetrics")
    assert dist.py_serialize_metrics.__text_signature__ == "(step, reward, policy_loss, value_loss, entropy, fps)"


def test_runner_defaults_repr_and_to_dict_in_table_order():
    runner = dist.DistributedRunner(BASE)
    assert repr(runner) == "DistributedRunner(workers=4, algo=PPO, batch=4000)"
    d = runner.to_dict()
    assert list(d) == ["cluster", "algorithm", "resources", "fault_tolerance"]
    assert d["cluster"] == {"num_workers": 4, "num_cpus_per_worker": 2, "num_gpus_per_worker": 0.0,
                            "cluster_address": None, "object_store_memory_gb": 8.0}
    assert list(d["cluster"]) == ["num_workers", "num_cpus_per_worker", "num_gpus_per_worker", "cluster_address",
                                  "object_store_memory_gb"]
    assert d["algorithm"] == {"algorithm": "PPO", "framework": "torch", "hparams": {}}
    assert d["resources"]["lr_schedule"] is None
    assert d["fault_tolerance"]["checkpoint_at_end"] is False and d["fault_tolerance"]["restore"] is False
    assert runner.unknown_keys() == []


def test_dict_and_toml_round_trips_give_equal_dicts(tmp_path):
    full = changed("algorithm", framework="tensorflow", hparams={"gamma": 0.99, "layers": [64, 64], "opt": {"name": "adam"}})
    full["resources"]["lr_schedule"] = [[0, 0.001], [100000, 1e-05]]
    full["cluster"]["cluster_address"] = "ray://head:10001"
    runner = dist.DistributedRunner(full)
    again = dist.DistributedRunner(runner.to_dict())
    assert again.to_dict() == runner.to_dict()
    from_toml = dist.DistributedRunner.from_toml_file(toml_file(tmp_path, runner.to_toml()))
    assert from_toml.to_dict() == runner.to_dict()
    assert list(from_toml.to_dict()["algorithm"]["hparams"]) == ["gamma", "layers", "opt"]


def test_same_configuration_as_toml_and_as_dict(tmp_path):
    from_toml = dist.DistributedRunner.from_toml_file(toml_file(tmp_path, BASE_TOML))
    assert from_toml.to_dict() == dist.DistributedRunner(BASE).to_dict()


@pytest.mark.parametrize(
    "section, values, message",
    [
        ("cluster", {"num_workers": 0}, "num_workers must be > 0"),
        ("cluster", {"num_gpus_per_worker": -1.0}, "num_gpus_per_worker (-1) must be >= 0"),
        ("algorithm", {"algorithm": "ppo"}, 'algorithm (ppo) must be one of ["PPO", "SAC", "DQN", "IMPALA", "APE_X"]'),
        ("algorithm", {"framework": "pytorch"}, "framework (pytorch) must be 'torch' or 'tensorflow'"),
        ("resources", {"sgd_minibatch_size": 4001}, "sgd_minibatch_size (4001) must be in (0, train_batch_size=4000]"),
        ("fault_tolerance", {"checkpoint_dir": ""}, "checkpoint_dir must not be empty"),
    ],
)
def test_invalid_configuration_gives_the_same_inner_message_in_both_forms(tmp_path, section, values, message):
    config = changed(section, **values)
    with pytest.raises(ValueError) as from_dict:
        dist.DistributedRunner(config)
    assert str(from_dict.value) == message
    text = BASE_TOML
    for key, value in values.items():
        line = f"{key} = {json.dumps(value)}\n"
        text = text.replace(f"[{section}]\n", f"[{section}]\n{line}", 1) if key not in text else "\n".join(
            line.rstrip("\n") if row.startswith(f"{key} = ") else row for row in text.split("\n"))
    with pytest.raises(ValueError) as from_file:
        dist.DistributedRunner.from_toml_file(toml_file(tmp_path, text))
    assert str(from_file.value) == f"Validation({json.dumps(message)})"


def test_toml_specials_reach_validation(tmp_path):
    inf = BASE_TOML.replace("[cluster]\n", "[cluster]\nnum_gpus_per_worker = inf\n")
    with pytest.raises(ValueError, match=r'^Validation\("num_gpus_per_worker \(inf\) must be >= 0"\)$'):
        dist.DistributedRunner.from_toml_file(toml_file(tmp_path, inf))
    nan = BASE_TOML.replace("object_store_memory_gb = 8.0", "object_store_memory_gb = nan")
    with pytest.raises(ValueError, match=r'^Validation\("object_store_memory_gb must be > 0"\)$'):
        dist.DistributedRunner.from_toml_file(toml_file(tmp_path, nan))
    missing = BASE_TOML[: BASE_TOML.index("[fault_tolerance]")]
    with pytest.raises(ValueError, match=r'^Toml\("missing field `fault_tolerance`"\)$'):
        dist.DistributedRunner.from_toml_file(toml_file(tmp_path, missing))
    with pytest.raises(ValueError, match=r'^Toml\(".* at line 2 column \d+"\)$'):
        dist.DistributedRunner.from_toml_file(toml_file(tmp_path, "a = 1\nb = = 2\n"))


def test_file_problems_are_io_errors(tmp_path):
    good = toml_file(tmp_path, BASE_TOML)
    latin1 = tmp_path / "latin1.toml"
    latin1.write_bytes(BASE_TOML.encode().replace(b'"/tmp/ck"', b'"/tmp/caf\xe9"'))
    for path in [str(tmp_path / "missing.toml"), str(tmp_path), good + "\0.bak", str(latin1)]:
        with pytest.raises(ValueError) as caught:
            dist.DistributedRunner.from_toml_file(path)
        assert str(caught.value).startswith("Io("), (path, str(caught.value))
    with pytest.raises(ValueError, match=r'^Io\("No such file or directory \(os error 2\)"\)$'):
        dist.DistributedRunner.from_toml_file(str(tmp_path / "missing.toml"))
    with pytest.raises(TypeError):
        dist.DistributedRunner.from_toml_file(Path(good))


def test_reader_errors_from_a_dict():
    with pytest.raises(ValueError, match=r"^invalid config: missing field `num_workers` at line 1 column \d+$"):
        dist.DistributedRunner({**BASE, "cluster": {"num_cpus_per_worker": 2, "object_store_memory_gb": 8.0}})
    with pytest.raises(TypeError, match="config_dict"):
        dist.DistributedRunner([("cluster", {})])
    with pytest.raises(TypeError):  # json.dumps' own exception, unchanged
        dist.DistributedRunner({**BASE, "algorithm": {"algorithm": "PPO", "hparams": {"f": object()}}})


def test_a_message_holding_nul_is_raised_whole():
    with pytest.raises(ValueError) as caught:
        dist.DistributedRunner(changed("algorithm", algorithm="P\0PO"))
    assert str(caught.value).startswith("algorithm (P\0PO) must be one of [")


def test_unknown_keys_with_suggestions_and_toml_lines(tmp_path):
    with pytest.warns(UserWarning, match=r"^DistributedRunner: unknown keys ignored: 'resources.train_batch_sizee' "
                                         r"\(did you mean 'train_batch_size'\?\), 'resources.zzz'$"):
        runner = dist.DistributedRunner(changed("resources", train_batch_sizee=5, zzz=1))
    assert runner.unknown_keys() == [
        {"key": "resources.train_batch_sizee", "suggestion": "train_batch_size", "line": None},
        {"key": "resources.zzz", "suggestion": None, "line": None},
    ]
    text = BASE_TOML.replace("[resources]\n", "[resources]\ntrain_batch_sizee = 5\n")
    with pytest.warns(UserWarning, match="train_batch_sizee"):
        from_toml = dist.DistributedRunner.from_toml_file(toml_file(tmp_path, text))
    assert from_toml.unknown_keys() == [{"key": "resources.train_batch_sizee", "suggestion": "train_batch_size", "line": 11}]


def test_example_configuration_reads():
    runner = dist.DistributedRunner.from_toml_file(str(EXAMPLE))
    assert repr(runner) == "DistributedRunner(workers=4, algo=PPO, batch=4000)"
    d = runner.to_dict()
    assert d["resources"]["lr_schedule"] == [[0, 0.0003], [1000000, 1e-05]]
    assert d["algorithm"]["hparams"]["model"] == {"fcnet_hiddens": [256, 256]}
    assert runner.unknown_keys() == []


def test_serialize_metrics():
    assert dist.py_serialize_metrics(3, 1.5, 0.25, 0.5, 0.01, 1000.0) == (
        '{"step":3,"episode_reward_mean":1.5,"episode_len_mean":0.0,"policy_loss":0.25,"value_loss":0.5,'
        '"entropy":0.01,"fps":1000.0}')
    assert '"fps":null' in dist.py_serialize_metrics(0, 1, 0, 0, 0, math.inf)
    with pytest.raises(TypeError, match="reward"):
        dist.py_serialize_metrics(1, "1.5", 0, 0, 0, 0)
    with pytest.raises(OverflowError):
        dist.py_serialize_metrics(-1, 1, 0, 0, 0, 0)


def test_save_and_load_checkpoint():
    before = time.time() * 1000
    text = dist.py_save_checkpoint(1, b"\x01\x02", bytearray(b"\x03"), [7, 255])
    record = json.loads(text)
    assert list(record) == ["iteration", "policy_state", "optimizer_state", "rng_state", "metrics_history", "timestamp_ms"]
    assert record["metrics_history"] == [] and record["rng_state"] == [7, 255]
    assert before - 1000 <= record["timestamp_ms"] <= time.time() * 1000 + 1000
    assert dist.py_load_checkpoint(text) == (1, b"\x01\x02")
    full = dist.py_load_checkpoint_full(text)
    assert full == {"iteration": 1, "policy_state": b"\x01\x02", "optimizer_state": b"\x03", "rng_state": b"\x07\xff",
                    "metrics_history": [], "timestamp_ms": record["timestamp_ms"]}


def test_save_checkpoint_full_keeps_every_figure_of_the_history():
    step = {"step": 2, "episode_reward_mean": -1.5, "episode_len_mean": 59.0, "policy_loss": 0.25,
            "value_loss": 0.5, "entropy": 1.0, "fps": math.nan}
    history = [{**step, "step": 1, "episode_len_mean": 40.5, "fps": 900.0}, step]
    text = dist.py_save_checkpoint_full(2, b"\x01", b"", b"", history)
    full = dist.py_load_checkpoint_full(text)
    assert full["iteration"] == 2 and full["policy_state"] == b"\x01"
    assert [m["episode_len_mean"] for m in full["metrics_history"]] == [40.5, 59.0]
    assert full["metrics_history"][0] == history[0]
    assert math.isnan(full["metrics_history"][1]["fps"]) and '"fps":null' in text
    # What the full load gives back saves again unchanged.
    again = dist.py_save_checkpoint_full(2, full["policy_state"], b"", b"", full["metrics_history"])
    assert dist.py_load_checkpoint_full(again)["metrics_history"][0] == history[0]


@pytest.mark.parametrize(
    ("history", "error", "message"),
    [
        ([{"step": 1}], ValueError, "missing field `episode_reward_mean`"),
        ("[]", TypeError, "metrics_history"),
        ([{"step": 1, "episode_reward_mean": "high", "episode_len_mean": 1, "policy_loss": 0, "value_loss": 0,
           "entropy": 0, "fps": 0}], TypeError, r"metrics_history\[0\]\.episode_reward_mean"),
        ([{"step": -1}], OverflowError, "negative"),
    ],
)
def test_save_checkpoint_full_refuses_a_bad_history(history, error, message):
    with pytest.raises(error, match=message):
        dist.py_save_checkpoint_full(1, b"", b"", b"", history)


@pytest.mark.parametrize(
    "state, expected",
    [
        (memoryview(b"\x00\x09"), b"\x00\x09"),
        (np.array([1, 2, 250], dtype=np.uint8), b"\x01\x02\xfa"),
        (np.array([1, 2, 250], dtype=np.int64), b"\x01\x02\xfa"),  # not a byte buffer: item by item
        (np.arange(6, dtype=np.uint8)[::2], b"\x00\x02\x04"),  # not contiguous
        ((5, 6), b"\x05\x06"),
        ([], b""),
    ],
)
def test_byte_string_arguments(state, expected):
    assert dist.py_load_checkpoint(dist.py_save_checkpoint(0, state, b"", b""))[1] == expected


def test_byte_string_refusals():
    with pytest.raises(TypeError, match="policy_state"):
        dist.py_save_checkpoint(1, "abc", b"", b"")
    with pytest.raises(OverflowError):
        dist.py_save_checkpoint(1, [1, 2, 300], b"", b"")
    with pytest.raises(OverflowError):
        dist.py_save_checkpoint(1, b"", b"", [-1])
    with pytest.raises(OverflowError):
        dist.py_save_checkpoint(1, np.array([1, -2], dtype=np.int8), b"", b"")
    with pytest.raises(OverflowError):
        dist.py_save_checkpoint(-1, b"", b"", b"")
    with pytest.raises(TypeError, match="rng_state"):
        dist.py_save_checkpoint(1, b"", b"", 5)


def test_load_errors_are_the_readers_messages():
    text = '{"iteration":5,"policy_state":[1,2],"optimizer_state":[],"metrics_history":[],"timestamp_ms":1}'
    with pytest.raises(ValueError, match=r"^missing field `rng_state` at line 1 column 95$"):
        dist.py_load_checkpoint(text)
    with pytest.raises(ValueError, match=r"^invalid value: integer `256`, expected u8"):
        dist.py_load_checkpoint(text.replace('"optimizer_state":[]', '"optimizer_state":[],"rng_state":[256]'))
    with pytest.raises(TypeError):
        dist.py_load_checkpoint(b"{}")


def test_a_null_metric_reads_back_as_nan():
    text = ('{"iteration":5,"policy_state":[1,2],"optimizer_state":[],"rng_state":[7],"metrics_history":[{"step":1,'
            '"episode_reward_mean":1.0,"episode_len_mean":0.0,"policy_loss":0.0,"value_loss":0.0,"entropy":0.0,'
            '"fps":null}],"timestamp_ms":1}')
    assert dist.py_load_checkpoint(text) == (5, b"\x01\x02")
    (metrics,) = dist.py_load_checkpoint_full(text)["metrics_history"]
    assert list(metrics) == ["step", "episode_reward_mean", "episode_len_mean", "policy_loss", "value_loss", "entropy", "fps"]
    assert math.isnan(metrics["fps"]) and metrics["episode_reward_mean"] == 1.0


def test_store_refuses_keeping_none(tmp_path):
    with pytest.raises(ValueError, match="keep_checkpoints_num must be > 0"):
        checkpoints.CheckpointStore(tmp_path, 0)


def test_store_keeps_the_newest_and_skips_a_torn_file(tmp_path):
    store = checkpoints.CheckpointStore(tmp_path / "ck", 2)
    assert store.latest() is None
    for i in [1, 3, 2, 4]:
        store.save(dist.py_save_checkpoint(i, bytes([i]), b"", b""))
    assert store.iterations() == [3, 4]
    (tmp_path / "ck" / "ckpt-9.json").write_text('{"iteration":9,"policy_state":[1,')
    latest = store.latest()
    assert latest is not None and latest["iteration"] == 4 and latest["policy_state"] == b"\x04"
    with pytest.raises(ValueError):
        store.save("not a checkpoint")


def test_atomic_write_errors(tmp_path):
    with pytest.raises(RuntimeError, match=r"\(os error 2\)$"):
        dist.py_write_file_atomically(str(tmp_path / "no" / "f"), "x")
    with pytest.raises(ValueError, match="NUL"):
        dist.py_write_file_atomically(str(tmp_path / "f\0g"), "x")
    assert list(tmp_path.iterdir()) == []


SAVER = textwrap.dedent("""
    import sys
    from vesk_quant import checkpoints
    from vesk_quant._native import distributed as dist
    store = checkpoints.CheckpointStore(sys.argv[1], 3)
    i = int(sys.argv[2])
    state = bytes(range(256)) * 2000
    while True:
        store.save(dist.py_save_checkpoint(i, state, state[:1000], bytes([i % 256])))
        print(i, flush=True)
        i += 1
""")


def test_store_survives_a_saver_killed_many_times(tmp_path):
    directory = tmp_path / "ck"
    acknowledged = 0
    for round_ in range(25):
        child = subprocess.Popen([sys.executable, "-c", SAVER, str(directory), str(acknowledged + 1)],
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout is not None
        # Let it acknowledge a few saves, then kill it at a varying point in the next one.
        for _ in range(1 + round_ % 3):
            line = child.stdout.readline()
            assert line, "saver died"
            acknowledged = int(line)
        time.sleep((round_ % 5) * 0.002)
        os.kill(child.pid, signal.SIGKILL)
        for line in child.stdout:  # acknowledged before the kill landed
            acknowledged = int(line)
        child.wait()
        store = checkpoints.CheckpointStore(directory, 3)
        present = store.iterations()
        assert len(present) <= 3
        for iteration in present:
            it, policy = dist.py_load_checkpoint(store.path_for(iteration).read_text())
            assert it == iteration and len(policy) == 512000
        assert acknowledged in present
        latest = store.latest()
        assert latest is not None and latest["iteration"] >= acknowledged
