"""DistributedConfig onto Ray RLlib: the mapping, the refusals, and training on a local Ray instance."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
import pytest
import ray
from ray.rllib.algorithms.dqn import DQNConfig
from ray.rllib.algorithms.impala import IMPALAConfig
from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.algorithms.sac import SACConfig
from vesk_quant import distributed, rllib
py_load_checkpoint_full = distributed.py_load_checkpoint_full
from training_setup import ENV_CONFIG, EPISODE_LENGTH, EXAMPLE, example_config, scaled_down


def mapping_rows():
    """The module docstring's table, as (section, key, RLlib cell)."""
    rows = re.findall(r"^\| (\w+)\.(\w+) \| (.+) \|$", rllib.__doc__, flags=re.M)
    assert len(rows) == sum(len(section) for section in example_config().values())
    return rows


def distinct_config(tmp_path):
    """The example with a different value in every mapped field, so a swapped pair shows."""
    config = example_config()
    config["cluster"].update(num_workers=3, num_cpus_per_worker=2, num_gpus_per_worker=0.5)
    config["resources"].update(num_envs_per_worker=4, rollout_fragment_length=50, train_batch_size=600,
                               sgd_minibatch_size=100, num_sgd_iter=7)
    config["fault_tolerance"].update(max_retries=9, checkpoint_dir=str(tmp_path))
    return config


def test_every_field_of_the_table_is_where_the_table_says(tmp_path):
    config = distinct_config(tmp_path)
    algo = rllib.to_algorithm_config(distributed.DistributedRunner(config), ENV_CONFIG)
    checked = 0
    for section, key, cell in mapping_rows():
        call = re.match(r"(\w+)\((\w+)=\)", cell)
        if call is None:
            continue  # ray.init, the config class, hparams and train rows: tests of their own
        attribute = {"framework": "framework_str"}.get(call.group(2), call.group(2))
        assert getattr(algo, attribute) == config[section][key], (section, key, cell)
        checked += 1
    assert checked == 11
    assert algo.restart_failed_env_runners is True
    assert algo.env == rllib.ENV_NAME and algo.env_config == ENV_CONFIG
    hparams = config["algorithm"]["hparams"]
    assert (algo.gamma, algo.lambda_, algo.clip_param) == (hparams["gamma"], hparams["lambda"], hparams["clip_param"])
    assert algo.model_config["fcnet_hiddens"] == hparams["model"]["fcnet_hiddens"] == [256, 256]
    assert algo.total_train_batch_size == 600


def test_retries_zero_turns_restarts_off_and_no_schedule_keeps_rllibs_rate(tmp_path):
    config = distinct_config(tmp_path)
    config["fault_tolerance"]["max_retries"] = 0
    config["resources"]["lr_schedule"] = None
    algo = rllib.to_algorithm_config(distributed.DistributedRunner(config), ENV_CONFIG)
    assert algo.restart_failed_env_runners is False and algo.max_num_env_runner_restarts == 0
    assert algo.lr == PPOConfig().lr


@pytest.mark.parametrize(
    ("name", "hparams", "config_class"),
    [
        ("PPO", {"entropy_coeff": 0.01}, PPOConfig),
        ("SAC", {"tau": 0.01}, SACConfig),
        ("DQN", {"double_q": False}, DQNConfig),
        ("IMPALA", {"vtrace": False}, IMPALAConfig),
    ],
)
def test_each_shipped_algorithm_gets_its_config_class_and_hparams(tmp_path, name, hparams, config_class):
    config = distinct_config(tmp_path)
    config["algorithm"].update(algorithm=name, hparams={**hparams, "gamma": 0.9})
    algo = rllib.to_algorithm_config(distributed.DistributedRunner(config), ENV_CONFIG)
    assert type(algo) is config_class
    (key, value), = hparams.items()
    assert getattr(algo, key) == value and algo.gamma == 0.9


@pytest.mark.parametrize(
    ("section", "values", "message"),
    [
        ("algorithm", {"algorithm": "APE_X"},
         rf"algorithm APE_X is not shipped by the installed RLlib; it trains PPO, SAC, DQN, IMPALA \(ray {ray.__version__}\)"),
        ("algorithm", {"framework": "tensorflow"}, "framework 'tensorflow' is not available: .* torch only"),
        ("algorithm", {"hparams": {"gamma": 0.9, "clip_parm": 0.2}},
         r"unknown hparam 'clip_parm' for PPO: PPOConfig.training\(\) takes no such parameter \(ray "),
        ("algorithm", {"hparams": {"num_sgd_iter": 3}}, "hparam 'num_sgd_iter' for PPO is set by resources.num_sgd_iter"),
        ("algorithm", {"hparams": {"lr": 0.1}}, "hparam 'lr' for PPO is set by resources.lr_schedule"),
        ("algorithm", {"hparams": {"model": {"fcnet_hidden": [8]}}},
         "hparam 'model' for PPO: RLlib's DefaultModelConfig has no 'fcnet_hidden'"),
    ],
)
def test_what_rllib_cannot_run_is_refused_by_name(tmp_path, section, values, message):
    config = distinct_config(tmp_path)
    config[section].update(values)
    with pytest.raises(ValueError, match=message):
        rllib.to_algorithm_config(distributed.DistributedRunner(config), ENV_CONFIG)


def test_a_learning_rate_without_a_schedule_is_an_hparam(tmp_path):
    config = distinct_config(tmp_path)
    config["resources"]["lr_schedule"] = None
    config["algorithm"]["hparams"] = {"lr": 0.125}
    assert rllib.to_algorithm_config(distributed.DistributedRunner(config), ENV_CONFIG).lr == 0.125


@pytest.mark.parametrize(
    ("env_config", "error", "message"),
    [
        ({**ENV_CONFIG, "bars": []}, ValueError, "env_config: unknown key.*'bars'.*TradingGymEnv takes"),
        ([("market_data", [])], TypeError, "env_config must be a dict"),
    ],
)
def test_env_config_is_checked_before_anything_starts(tmp_path, env_config, error, message):
    with pytest.raises(error, match=message):
        rllib.to_algorithm_config(scaled_down(tmp_path), env_config)


def test_train_refuses_bad_arguments_before_touching_ray(tmp_path):
    with pytest.raises(TypeError, match="runner must be a distributed.DistributedRunner"):
        rllib.train(example_config(), ENV_CONFIG, 1)
    with pytest.raises(ValueError, match="iterations must be >= 0"):
        rllib.train(scaled_down(tmp_path), ENV_CONFIG, -1)
    # Bad market data fails here, with the environment's own message, before Ray starts.
    with pytest.raises(ValueError, match="missing key: timestamp"):
        rllib.train(scaled_down(tmp_path), {**ENV_CONFIG, "market_data": [{"close": 1.0}]}, 1)


def test_env_runners_step_several_environments_whose_fills_differ(tmp_path):
    # One environment buys (a fill) while the other holds (none): the vector env RLlib steps them
    # in merges the two infos, which fails where an info key is a dict in one and None in the other.
    from ray.rllib.env.single_agent_env_runner import SingleAgentEnvRunner

    rllib.register_environment()
    runner = scaled_down(tmp_path, resources={"num_envs_per_worker": 2})
    env_runner = SingleAgentEnvRunner(config=rllib.to_algorithm_config(runner, ENV_CONFIG))
    try:
        env_runner.env.reset(seed=0)
        for actions in ([0, 1], [1, 0], [0, 0]):
            _, _, _, _, infos = env_runner.env.step(np.array(actions))
            assert [info.get("last_fill") is not None for info in infos] == [a == 1 for a in actions]
        assert len(env_runner.sample(num_timesteps=64, random_actions=True)) >= 2
    finally:
        env_runner.stop()


def test_the_local_instance_has_the_configured_object_store(ray_instance):
    assert ray_instance.cluster_resources()["object_store_memory"] == pytest.approx(0.1 * 2**30, rel=0.01)
    assert ray_instance.cluster_resources()["CPU"] == 2
    assert rllib.connect(scaled_down("unused")) is False  # already initialised: left alone


def test_a_job_larger_than_the_local_instance_is_refused_not_left_waiting(ray_instance, tmp_path):
    runner = scaled_down(tmp_path, cluster={"num_workers": 4, "num_cpus_per_worker": 2})
    with pytest.raises(ValueError, match=r"needs 8 CPUs, the local Ray instance has 2"):
        rllib.train(runner, ENV_CONFIG, 1)


def record_of(path):
    return py_load_checkpoint_full(path.read_text(encoding="utf-8"))


def test_ppo_trains_checkpoints_and_a_restored_run_continues(ray_instance, tmp_path):
    checkpoint_dir = tmp_path / "ppo"
    fault = {"checkpoint_interval_s": 1, "checkpoint_at_end": True, "keep_checkpoints_num": 1}
    runner = scaled_down(checkpoint_dir, resources={"num_envs_per_worker": 2, "rollout_fragment_length": 64},
                         fault_tolerance={**fault, "restore": True})

    def slow_first_iteration(algo, result):
        # Outlasts the interval once: iteration 1 is checkpointed by time, iteration 2 at the end.
        if result["training_iteration"] == 1:
            import time
            time.sleep(1.2)

    with pytest.warns(UserWarning, match="holds no checkpoint; training starts afresh"):
        first = rllib.train(runner, ENV_CONFIG, 2, callback=slow_first_iteration)
    assert first.iteration == 2 and first.restored_from is None
    assert [p.name for p in first.checkpoints] == ["ckpt-1.json", "ckpt-2.json"]
    # Only the newest pair is kept: the RLlib checkpoint of iteration 1 went with its record.
    assert sorted(p.name for p in checkpoint_dir.iterdir()) == ["ckpt-2.json", "rllib-2"]
    record = record_of(checkpoint_dir / "ckpt-2.json")
    assert record["iteration"] == 2 and record["metrics_history"] == first.metrics_history
    assert [m["step"] for m in record["metrics_history"]] == [1, 2]
    assert all(m["episode_len_mean"] == EPISODE_LENGTH for m in record["metrics_history"])
    assert all(m["fps"] > 0 and m["entropy"] > 0 for m in record["metrics_history"])
    weights = rllib.policy_weights(record)
    assert {w.shape for w in weights.values()} >= {(16, 16)}

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        second = rllib.train(runner, ENV_CONFIG, 1)
    assert second.restored_from == checkpoint_dir / "rllib-2"
    assert second.iteration == 3
    assert [m["step"] for m in second.metrics_history] == [1, 2, 3]
    assert second.metrics_history[:2] == first.metrics_history
    assert sorted(p.name for p in checkpoint_dir.iterdir()) == ["ckpt-3.json", "rllib-3"]
    assert json.loads((checkpoint_dir / "ckpt-3.json").read_text())["iteration"] == 3


def env_runner_pids(algo):
    return algo.env_runner_group.foreach_env_runner(lambda runner: os.getpid(), local_env_runner=False)


def kill_env_runner_after_first_iteration(seen):
    """A callback that SIGKILLs the env runner's process after iteration 1 and notes the pids
    sampling after each iteration."""

    def callback(algo, result):
        pids = env_runner_pids(algo)
        seen.append((pids, result["env_runners"].get("num_env_steps_sampled")))
        if result["training_iteration"] == 1:
            os.kill(pids[0], signal.SIGKILL)

    return callback


def test_a_killed_env_runner_is_restarted_and_the_run_finishes(ray_instance, tmp_path):
    runner = scaled_down(tmp_path, fault_tolerance={"max_retries": 2})
    seen = []
    result = rllib.train(runner, ENV_CONFIG, 3, callback=kill_env_runner_after_first_iteration(seen))
    assert result.iteration == 3 and result.env_runner_restarts == 1
    ([killed], _), _, (after, sampled) = seen
    # The last iteration sampled its whole batch on a new process.
    assert after and killed not in after and sampled == 128
    assert result.metrics_history[-1]["fps"] > 0


def test_without_retries_a_killed_env_runner_fails_the_run(ray_instance, tmp_path):
    runner = scaled_down(tmp_path, fault_tolerance={"max_retries": 0})
    seen = []
    with pytest.raises(ray.exceptions.RayError):
        rllib.train(runner, ENV_CONFIG, 3, callback=kill_env_runner_after_first_iteration(seen))
    assert len(seen) == 1


def test_vesk_quant_never_needs_ray():
    # Ray blocked: the package and this module import, and using the module names the extra.
    script = (
        "import sys; sys.modules['ray'] = None\n"
        "import vesk_quant, vesk_quant.rllib as r\n"
        "from vesk_quant import distributed as d\n"
        "runner = d.DistributedRunner.from_toml_file(sys.argv[1])\n"
        "try:\n"
        "    r.to_algorithm_config(runner, {})\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", script, str(EXAMPLE)], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "vesk_quant.rllib needs Ray RLlib and torch: pip install 'vesk-riziz[rllib]'"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def alive_in_session(sid):
    """Processes of session `sid` that still run (zombies only wait for their parent to reap them)."""
    alive = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == sid and fields[0] != "Z":
                alive.append(int(entry.name))
    return alive


@pytest.fixture
def ray_head():
    """A one-machine Ray cluster, started the way a cluster's head machine starts it.

    Its files go to a directory of its own: `ray start` notes its address in Ray's shared temporary
    directory, where a later `ray.init()` on this machine would find it.
    """
    port = free_port()
    temp_dir = tempfile.mkdtemp(prefix="ray-")  # short: Ray's socket paths must fit 107 bytes
    command = [str(Path(sys.executable).with_name("ray")), "start", "--head", f"--port={port}", "--num-cpus=2",
               "--node-ip-address=127.0.0.1", f"--object-store-memory={100 * 2**20}", "--include-dashboard=false",
               f"--dashboard-agent-listen-port={free_port()}", "--disable-usage-stats", f"--temp-dir={temp_dir}",
               "--block"]
    # Stopped by SIGTERM: without the drain period meant for serving clusters, it stops at once.
    env = {**os.environ, "RAY_GRACEFUL_SHUTDOWN_DRAIN_TIMEOUT_S": "0"}
    head = subprocess.Popen(command, env=env, start_new_session=True, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while True:
            assert head.poll() is None, "ray start exited"
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < deadline, "the Ray head did not come up within 60 s"
                time.sleep(0.2)
        yield f"127.0.0.1:{port}"
    finally:
        head.terminate()
        try:
            head.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(head.pid, signal.SIGKILL)
            head.wait(timeout=10)
        deadline = time.monotonic() + 10
        while alive_in_session(head.pid) and time.monotonic() < deadline:
            time.sleep(0.2)
        assert alive_in_session(head.pid) == []
        shutil.rmtree(temp_dir, ignore_errors=True)


DRIVER = """
import json, sys
sys.path.insert(0, sys.argv[3])
import ray
from training_setup import ENV_CONFIG, scaled_down
from vesk_quant import rllib

runner = scaled_down(sys.argv[2], cluster={"cluster_address": sys.argv[1]}, fault_tolerance={"checkpoint_at_end": True})
clusters = []
result = rllib.train(runner, ENV_CONFIG, 1, callback=lambda algo, r: clusters.append(ray.get_runtime_context().gcs_address))
print(json.dumps({"iteration": result.iteration, "clusters": clusters, "checkpoints": [p.name for p in result.checkpoints],
                  "connected_after": ray.is_initialized()}))
"""


def test_train_joins_the_cluster_of_cluster_address(ray_head, tmp_path):
    # Its own process: this one is connected to the suite's local instance.
    out = subprocess.run([sys.executable, "-c", DRIVER, ray_head, str(tmp_path), str(Path(__file__).parent)],
                         capture_output=True, text=True, timeout=150)
    assert out.returncode == 0, out.stderr[-3000:]
    assert json.loads(out.stdout.splitlines()[-1]) == {
        "iteration": 1, "clusters": [ray_head], "checkpoints": ["ckpt-1.json"], "connected_after": False}


def test_without_cluster_address_a_local_instance_starts_where_ray_would_join_one(tmp_path):
    # RAY_ADDRESS, like the address a `ray start` notes on the machine, names a cluster that
    # ray.init() would join; a configuration without cluster_address means a local instance.
    script = (
        "import sys, ray\n"
        f"sys.path.insert(0, {str(Path(__file__).parent)!r})\n"
        "from training_setup import scaled_down\n"
        "from vesk_quant import rllib\n"
        f"assert rllib.connect(scaled_down({str(tmp_path)!r}), num_cpus=1)\n"
        "print(ray.cluster_resources()['CPU'])\n"
        "ray.shutdown()\n"
    )
    env = {**os.environ, "RAY_ADDRESS": f"127.0.0.1:{free_port()}"}  # nothing listens there
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.splitlines()[-1] == "1.0"
