"""Training from a ``DistributedConfig`` on Ray RLlib.

A ``distributed.DistributedRunner`` describes a training job; this module runs it on RLlib, on a
local Ray instance or on a cluster, over the trading environment (``vesk_quant.gym``)::

    from vesk_quant import distributed, features, rllib

    runner = distributed.DistributedRunner.from_toml_file("examples/distributed.toml")
    env_config = {"market_data": bars, "observation": features.ohlcv(window=16)}
    result = rllib.train(runner, env_config, iterations=10)
    print(result.iteration, result.metrics_history[-1]["episode_reward_mean"])

Needs the ``rllib`` extra (``pip install vesk-riziz[rllib]``: Ray RLlib and torch). ``import
vesk_quant`` never imports Ray; this module imports it only when one of its functions runs.

``env_config`` holds the keyword arguments of ``vesk_quant.gym.TradingGymEnv`` (``market_data``,
``action_space``, ``observation``, ``reward``, ``config``); every env runner builds its
environments from it. The configuration maps onto RLlib field by field (``to_algorithm_config``
builds the ``AlgorithmConfig``; rows marked "train" say what ``train`` does with the value):

| DistributedConfig field | RLlib |
|---|---|
| cluster.num_workers | env_runners(num_env_runners=) |
| cluster.num_cpus_per_worker | env_runners(num_cpus_per_env_runner=) |
| cluster.num_gpus_per_worker | env_runners(num_gpus_per_env_runner=) |
| cluster.cluster_address | ray.init(address=); absent: a local Ray instance |
| cluster.object_store_memory_gb | ray.init(object_store_memory=) of a local instance, GiB in bytes |
| algorithm.algorithm | the config class: PPOConfig, SACConfig, DQNConfig or IMPALAConfig |
| algorithm.framework | framework(framework=); "tensorflow" is refused (see below) |
| algorithm.hparams | training(**hparams); `lambda` as lambda_, `model` as rl_module(model_config=) |
| resources.num_envs_per_worker | env_runners(num_envs_per_env_runner=) |
| resources.rollout_fragment_length | env_runners(rollout_fragment_length=) |
| resources.train_batch_size | training(train_batch_size_per_learner=); one learner, on the driver |
| resources.sgd_minibatch_size | training(minibatch_size=) |
| resources.num_sgd_iter | training(num_epochs=) |
| resources.lr_schedule | training(lr=) as [[step, rate], ...]; absent: RLlib's default lr |
| fault_tolerance.max_retries | fault_tolerance(max_num_env_runner_restarts=), restart_failed_env_runners=max_retries > 0 |
| fault_tolerance.checkpoint_interval_s | train: a checkpoint after each iteration that ends this long after the last one |
| fault_tolerance.checkpoint_dir | train: where the checkpoints go |
| fault_tolerance.checkpoint_at_end | train: a checkpoint after the last iteration |
| fault_tolerance.keep_checkpoints_num | train: how many checkpoints are kept, the newest |
| fault_tolerance.restore | train: resume from the newest checkpoint |

Refused with a ``ValueError`` naming the cause: an algorithm the installed RLlib does not ship
(APE_X left RLlib; the message names the Ray version), the "tensorflow" framework (RLlib's current
API stack trains on torch only), an ``hparams`` key that the algorithm's ``training()`` does not
take or that a ``resources`` field already sets, a ``model`` key that RLlib's ``DefaultModelConfig``
does not have, and a local cluster too small for ``num_workers`` x ``num_cpus_per_worker`` (it would
wait for CPUs forever).

A checkpoint is a pair in ``checkpoint_dir``: RLlib's own checkpoint ``rllib-<iteration>/`` (the
whole algorithm: weights, optimiser, connector state), written first and moved into place whole,
then the ``TrainingCheckpoint`` record ``ckpt-<iteration>.json`` (``checkpoints.CheckpointStore``,
written atomically), which commits the pair. The record holds the iteration, the metrics history
(one ``StepMetrics`` per iteration, the episode length included) and as ``policy_state`` the
policy's weights as a NumPy ``.npz`` archive (``policy_weights`` reads them); its optimiser and
random-number states are empty, since RLlib's checkpoint beside it holds them. Restoring takes the
newest record whose RLlib checkpoint is present.
"""

from __future__ import annotations

import dataclasses
import io
import math
import os
import shutil
import time
import warnings
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

from ._native import distributed as _distributed
from .checkpoints import CheckpointStore

__all__ = [
    "ENV_NAME",
    "TrainingResult",
    "connect",
    "policy_weights",
    "register_environment",
    "to_algorithm_config",
    "train",
]

# The name the trading environment is registered under with RLlib.
ENV_NAME = "VeskTrading-v0"

# RLlib's names for the algorithms a configuration may name.
_RLLIB_NAMES = {"PPO": "PPO", "SAC": "SAC", "DQN": "DQN", "IMPALA": "IMPALA", "APE_X": "APEX"}
_ENV_KEYWORDS = ("config", "action_space", "market_data", "reward", "observation")
# hparams that a resources field sets; giving both would leave one of them silently unused.
_SET_BY_RESOURCES = {
    "train_batch_size": "train_batch_size",
    "train_batch_size_per_learner": "train_batch_size",
    "minibatch_size": "sgd_minibatch_size",
    "sgd_minibatch_size": "sgd_minibatch_size",
    "num_epochs": "num_sgd_iter",
    "num_sgd_iter": "num_sgd_iter",
}
# Keys of the configuration dialect that are Python keywords; RLlib spells them with a trailing _.
_KEYWORD_PARAMETERS = {"lambda": "lambda_"}
_RLLIB_DIR = "rllib-{}"


@dataclasses.dataclass
class TrainingResult:
    """What ``train`` did.

    ``iteration`` is the algorithm's iteration count at the end (a restored run continues the
    count); ``metrics_history`` holds one ``StepMetrics`` dict per iteration, the restored ones
    first; ``checkpoints`` the records written by this call; ``restored_from`` the RLlib checkpoint
    the run resumed from; ``env_runner_restarts`` how many failed env runners Ray restarted.
    """

    iteration: int
    metrics_history: list[dict[str, Any]]
    checkpoints: list[Path]
    restored_from: Path | None
    env_runner_restarts: int


def _ray() -> Any:
    try:
        import ray
    except ImportError as missing:
        raise ImportError(
            "vesk_quant.rllib needs Ray RLlib and torch: pip install 'vesk-riziz[rllib]'"
        ) from missing
    return ray


def _config_of(runner: Any) -> dict[str, Any]:
    if not isinstance(runner, _distributed.DistributedRunner):
        raise TypeError(f"runner must be a distributed.DistributedRunner, not {type(runner).__name__}")
    config: dict[str, Any] = runner.to_dict()
    return config


def _refuse(message: str) -> ValueError:
    return ValueError(f"{message} (ray {_ray().__version__})")


def _algorithm_config_class(name: str) -> Any:
    from ray.rllib.algorithms.registry import ALGORITHMS

    rllib_name = _RLLIB_NAMES[name]
    if rllib_name not in ALGORITHMS:
        shipped = ", ".join(n for n, r in _RLLIB_NAMES.items() if r in ALGORITHMS)
        raise _refuse(f"algorithm {name} is not shipped by the installed RLlib; it trains {shipped}")
    algorithm_class, _ = ALGORITHMS[rllib_name]()
    return type(algorithm_class.get_default_config())


def _training_parameters(config_class: Any) -> set[str]:
    import inspect

    names: set[str] = set()
    for klass in config_class.__mro__:
        method = klass.__dict__.get("training")
        if method is not None:
            names.update(
                p.name
                for p in inspect.signature(method).parameters.values()
                if p.name != "self" and p.kind is not inspect.Parameter.VAR_KEYWORD
            )
    return names


def _model_config(model: Any, algorithm: str) -> dict[str, Any]:
    from ray.rllib.core.rl_module.default_model_config import DefaultModelConfig

    if not isinstance(model, Mapping):
        raise _refuse(f"hparam 'model' for {algorithm} must be a table of model settings, not {model!r}")
    known = {f.name for f in dataclasses.fields(DefaultModelConfig)}
    unknown = sorted(set(model) - known)
    if unknown:
        raise _refuse(f"hparam 'model' for {algorithm}: RLlib's DefaultModelConfig has no {', '.join(map(repr, unknown))}")
    return dict(model)


def _split_hparams(config: dict[str, Any], config_class: Any) -> tuple[dict[str, Any], dict[str, Any] | None]:
    algorithm = config["algorithm"]["algorithm"]
    accepted = _training_parameters(config_class)
    training: dict[str, Any] = {}
    model = None
    for key, value in config["algorithm"]["hparams"].items():
        if key == "model":
            model = _model_config(value, algorithm)
            continue
        if key in _SET_BY_RESOURCES:
            raise _refuse(f"hparam {key!r} for {algorithm} is set by resources.{_SET_BY_RESOURCES[key]}; give it there")
        if key == "lr" and config["resources"]["lr_schedule"] is not None:
            raise _refuse(f"hparam 'lr' for {algorithm} is set by resources.lr_schedule; give one of them")
        parameter = _KEYWORD_PARAMETERS.get(key, key)
        if parameter not in accepted:
            raise _refuse(f"unknown hparam {key!r} for {algorithm}: {config_class.__name__}.training() takes no such parameter")
        training[parameter] = value
    return training, model


def to_algorithm_config(runner: Any, env_config: Mapping[str, Any]) -> Any:
    """The RLlib ``AlgorithmConfig`` of ``runner``'s configuration, over the trading environment.

    The fields map as the module's table says; ``env_config`` (keyword arguments of
    ``TradingGymEnv``) becomes the environment's configuration. Ray is imported, not started.
    """
    config = _config_of(runner)
    env = _env_kwargs(env_config)
    _ray()
    config_class = _algorithm_config_class(config["algorithm"]["algorithm"])
    if config["algorithm"]["framework"] != "torch":
        raise _refuse(
            f"framework {config['algorithm']['framework']!r} is not available: RLlib's current API stack trains on torch only"
        )
    training, model = _split_hparams(config, config_class)
    cluster, resources, fault = config["cluster"], config["resources"], config["fault_tolerance"]
    if resources["lr_schedule"] is not None:
        training["lr"] = [[int(step), float(rate)] for step, rate in resources["lr_schedule"]]
    algo = (
        config_class()
        .environment(ENV_NAME, env_config=env)
        .framework(framework="torch")
        .env_runners(
            num_env_runners=cluster["num_workers"],
            num_cpus_per_env_runner=cluster["num_cpus_per_worker"],
            num_gpus_per_env_runner=cluster["num_gpus_per_worker"],
            num_envs_per_env_runner=resources["num_envs_per_worker"],
            rollout_fragment_length=resources["rollout_fragment_length"],
        )
        .training(
            train_batch_size_per_learner=resources["train_batch_size"],
            minibatch_size=resources["sgd_minibatch_size"],
            num_epochs=resources["num_sgd_iter"],
            **training,
        )
        .fault_tolerance(
            restart_failed_env_runners=fault["max_retries"] > 0,
            max_num_env_runner_restarts=fault["max_retries"],
        )
    )
    if model is not None:
        algo = algo.rl_module(model_config=model)
    return algo


def _env_kwargs(env_config: Mapping[str, Any]) -> dict[str, Any]:
    if not isinstance(env_config, Mapping):
        raise TypeError(f"env_config must be a dict of TradingGymEnv arguments, not {type(env_config).__name__}")
    unknown = sorted(str(k) for k in env_config if k not in _ENV_KEYWORDS)
    if unknown:
        raise ValueError(
            f"env_config: unknown key(s) {', '.join(map(repr, unknown))}; TradingGymEnv takes {', '.join(_ENV_KEYWORDS)}"
        )
    return dict(env_config)


def _make_env(context: Mapping[str, Any]) -> Any:
    # Runs in every env runner: RLlib passes env_config (plus its own "num_envs" when vectorising).
    from .gym import TradingGymEnv

    return TradingGymEnv(**{k: v for k, v in context.items() if k in _ENV_KEYWORDS})


def register_environment() -> None:
    """Registers the trading environment with RLlib as ``ENV_NAME`` (``train`` does this itself).

    Each env runner then builds ``TradingGymEnv(**env_config)``.
    """
    _ray()
    from ray.tune.registry import register_env

    register_env(ENV_NAME, _make_env)


def connect(runner: Any, **init_kwargs: Any) -> bool:
    """Connects this process to the configuration's Ray cluster, or starts a local instance.

    With ``cluster_address`` set, joins that cluster (``ray.init(address=...)``: "auto", "host:port"
    or "ray://host:10001"); without it, starts a local instance whose object store holds
    ``object_store_memory_gb`` GiB. ``init_kwargs`` go to ``ray.init`` as well (``num_cpus=2``
    for a small local instance). Returns False, changing nothing, when Ray is already initialised
    in this process; True when this call initialised it (``ray.shutdown()`` ends it).
    """
    config = _config_of(runner)
    ray = _ray()
    if ray.is_initialized():
        return False
    cluster = config["cluster"]
    kwargs: dict[str, Any] = {}
    if cluster["cluster_address"] is not None:
        kwargs["address"] = cluster["cluster_address"]
    else:
        # "local" starts a new instance; left out, Ray would join a cluster that `ray start` ran on
        # this machine earlier, and fail when that cluster is gone.
        kwargs.update(address="local", include_dashboard=False)
        gib = cluster["object_store_memory_gb"]
        if not math.isfinite(gib):
            # Validation lets NaN through; Ray would fail on it with a message about integers.
            raise ValueError(f"object_store_memory_gb ({gib}) must be a finite number of GiB for a local Ray instance")
        kwargs["object_store_memory"] = int(gib * 2**30)
    kwargs.update(init_kwargs)
    ray.init(**kwargs)
    return True


def _check_local_capacity(config: dict[str, Any]) -> None:
    if config["cluster"]["cluster_address"] is not None:
        return  # a cluster may grow to fit; a local instance never does
    resources = _ray().cluster_resources()
    cluster = config["cluster"]
    cpus = cluster["num_workers"] * cluster["num_cpus_per_worker"]
    gpus = cluster["num_workers"] * cluster["num_gpus_per_worker"]
    if cpus > resources.get("CPU", 0):
        raise ValueError(
            f"num_workers ({cluster['num_workers']}) x num_cpus_per_worker ({cluster['num_cpus_per_worker']}) needs "
            f"{cpus} CPUs, the local Ray instance has {resources.get('CPU', 0):g}; set cluster_address to train on a cluster"
        )
    if gpus > resources.get("GPU", 0):
        raise ValueError(
            f"num_workers ({cluster['num_workers']}) x num_gpus_per_worker ({cluster['num_gpus_per_worker']:g}) needs "
            f"{gpus:g} GPUs, the local Ray instance has {resources.get('GPU', 0):g}"
        )


def _figure(source: Mapping[str, Any], *keys: str) -> float:
    for key in keys:
        value = source.get(key)
        if value is not None:
            return float(value)
    return math.nan


def _step_metrics(result: Mapping[str, Any]) -> dict[str, Any]:
    from ray.rllib.core import DEFAULT_MODULE_ID

    runners = result.get("env_runners", {})
    learner = result.get("learners", {}).get(DEFAULT_MODULE_ID, {})
    seconds = float(result.get("time_this_iter_s") or 0.0)
    steps = float(runners.get("num_env_steps_sampled") or 0.0)
    return {
        "step": int(result["training_iteration"]),
        # NaN until an episode has ended; written as null in the record.
        "episode_reward_mean": _figure(runners, "episode_return_mean"),
        "episode_len_mean": _figure(runners, "episode_len_mean"),
        "policy_loss": _figure(learner, "policy_loss", "actor_loss"),
        "value_loss": _figure(learner, "vf_loss", "qf_loss", "critic_loss"),
        "entropy": _figure(learner, "entropy"),
        "fps": steps / seconds if seconds > 0 else math.nan,
    }


def _weights_npz(algo: Any) -> bytes:
    import numpy as np
    from ray.rllib.core import DEFAULT_MODULE_ID

    weights = algo.learner_group.get_weights(module_ids=[DEFAULT_MODULE_ID]).get(DEFAULT_MODULE_ID, {})
    buffer = io.BytesIO()
    arrays: dict[str, Any] = {name: np.asarray(value) for name, value in weights.items()}
    np.savez(buffer, **arrays)
    return buffer.getvalue()


def policy_weights(record: Mapping[str, Any]) -> dict[str, Any]:
    """The policy's weights (name -> NumPy array) from a record ``train`` wrote.

    ``record`` is the dict ``distributed.py_load_checkpoint_full`` (or
    ``CheckpointStore.latest()``) gives; reading needs NumPy only, not Ray or torch.
    """
    import numpy as np

    with np.load(io.BytesIO(record["policy_state"]), allow_pickle=False) as archive:
        return {name: archive[name] for name in archive.files}


def _save(algo: Any, store: CheckpointStore, history: list[dict[str, Any]]) -> Path:
    iteration = algo.iteration
    final = store.directory / _RLLIB_DIR.format(iteration)
    partial = store.directory / f".{_RLLIB_DIR.format(iteration)}.partial"
    shutil.rmtree(partial, ignore_errors=True)
    algo.save_to_path(str(partial.resolve()))
    # A directory appears whole or not at all; an old one of the same iteration (a run that
    # resumed from an older checkpoint) makes way first.
    shutil.rmtree(final, ignore_errors=True)
    os.replace(partial, final)
    record = store.save(_distributed.py_save_checkpoint_full(iteration, _weights_npz(algo), b"", b"", history))
    kept = set(store.iterations())
    for entry in store.directory.iterdir():
        name = entry.name
        if name.startswith("rllib-") and name[6:].isdigit() and int(name[6:]) not in kept:
            shutil.rmtree(entry, ignore_errors=True)
    return record


def _newest_checkpoint(store: CheckpointStore) -> tuple[Path, dict[str, Any]] | None:
    for iteration in reversed(store.iterations()):
        rllib_dir = store.directory / _RLLIB_DIR.format(iteration)
        if not rllib_dir.is_dir():
            continue
        try:
            text = store.path_for(iteration).read_text(encoding="utf-8")
            return rllib_dir, _distributed.py_load_checkpoint_full(text)
        except (OSError, UnicodeDecodeError, ValueError):
            continue
    return None


# How long an iteration waits for Ray to bring back env runners that all failed.
_RESTART_WAIT_S = 120.0


def _await_env_runners(algo: Any, max_retries: int) -> None:
    # With every remote env runner down, RLlib would run iterations that sample nothing (each one
    # counted, each one a wasted learner update) until Ray has restarted one. Wait for the restart
    # instead; with some env runners alive the iteration goes ahead on those.
    group = algo.env_runner_group
    if max_retries == 0 or group is None or group.num_remote_env_runners() == 0:
        return
    deadline = time.monotonic() + _RESTART_WAIT_S
    while group.num_healthy_remote_env_runners() == 0 and time.monotonic() < deadline:
        if not algo.restore_env_runners(group):
            time.sleep(0.2)


def _count(iterations: Any) -> int:
    if isinstance(iterations, bool) or not isinstance(iterations, int):
        raise TypeError(f"iterations must be an int, not {type(iterations).__name__}")
    if iterations < 0:
        raise ValueError(f"iterations must be >= 0, got {iterations}")
    return iterations


def train(
    runner: Any,
    env_config: Mapping[str, Any],
    iterations: int,
    *,
    callback: Callable[[Any, dict[str, Any]], None] | None = None,
) -> TrainingResult:
    """Trains ``iterations`` RLlib iterations of the configured job on the trading environment.

    Connects to ``cluster_address`` or starts a local Ray instance (see ``connect``; Ray that is
    already initialised in this process is used as it is, and left running), registers the
    environment as ``ENV_NAME``, builds the algorithm (``to_algorithm_config``), resumes from the
    newest checkpoint when ``restore`` is set (a warning, and a fresh start, when there is none),
    trains and checkpoints as the fault-tolerance section says. ``callback(algorithm, result)``
    runs after each iteration. The algorithm is stopped, and a Ray instance this call started is
    shut down, however the call ends.
    """
    count = _count(iterations)
    config = _config_of(runner)
    algo_config = to_algorithm_config(runner, env_config)
    # One environment here first: a bad env_config fails now, with its own message, rather than
    # inside every remote env runner.
    _make_env(algo_config.env_config).close()

    ray = _ray()
    fault = config["fault_tolerance"]
    store = CheckpointStore(fault["checkpoint_dir"], fault["keep_checkpoints_num"])
    started = connect(runner)
    try:
        _check_local_capacity(config)
        register_environment()
        algo = algo_config.build_algo()
        try:
            return _run(algo, store, fault, count, callback)
        finally:
            algo.stop()
    finally:
        if started:
            ray.shutdown()


def _run(
    algo: Any,
    store: CheckpointStore,
    fault: dict[str, Any],
    iterations: int,
    callback: Callable[[Any, dict[str, Any]], None] | None,
) -> TrainingResult:
    history: list[dict[str, Any]] = []
    restored_from = None
    if fault["restore"]:
        newest = _newest_checkpoint(store)
        if newest is None:
            warnings.warn(
                f"restore is set but {str(store.directory)!r} holds no checkpoint; training starts afresh",
                UserWarning,
                stacklevel=3,
            )
        else:
            restored_from, record = newest
            algo.restore_from_path(str(restored_from.resolve()))
            history = list(record["metrics_history"])
    saved: list[Path] = []
    last_saved_at = time.monotonic()
    last_saved_iteration = algo.iteration
    for _ in range(iterations):
        _await_env_runners(algo, fault["max_retries"])
        result = algo.train()
        history.append(_step_metrics(result))
        if callback is not None:
            callback(algo, result)
        if time.monotonic() - last_saved_at >= fault["checkpoint_interval_s"]:
            saved.append(_save(algo, store, history))
            last_saved_at, last_saved_iteration = time.monotonic(), algo.iteration
    if fault["checkpoint_at_end"] and algo.iteration != last_saved_iteration:
        saved.append(_save(algo, store, history))
    return TrainingResult(
        iteration=algo.iteration,
        metrics_history=history,
        checkpoints=saved,
        restored_from=restored_from,
        env_runner_restarts=algo.env_runner_group.num_remote_worker_restarts() if algo.env_runner_group else 0,
    )
