"""Environment steps per second sampled by RLlib's env runners: our environment against
gym-anytrading's StocksEnv under the same RLlib configuration (goal: at least 1.5x).

Both run on a local Ray instance of two CPUs, each through the same PPO ``AlgorithmConfig`` (the one
``vesk_quant.rllib.to_algorithm_config`` makes from a scaled-down ``examples/distributed.toml``:
one env runner with 8 environments, a 32x32 network), over the same 20 000 prices and 20 observed
values: our close and volume over 10 bars, StocksEnv's price and price change over 10 bars
(flattened, as RLlib's default network needs). The env runner samples 8 000 steps after a
warm-up; the best of three rounds counts.

The bare environments' own step rates are printed beside it, with the share of the sampling time
that stepping the environment takes (the environment must not be what limits the sampling), and
the ratio an environment that took no time at all would reach under the same RLlib cost per step.

Ray RLlib lives in ``.venv-rllib`` (it pins its own Gymnasium, and needs torch), while ``make bench``
runs the benchmarks with ``.venv``: without Ray, this script runs itself again with
``.venv-rllib/bin/python``.
"""
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# Keep the local Ray instance on the loopback interface rather than the machine's network address.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")

try:
    import ray
except ImportError:
    rllib_python = ROOT / ".venv-rllib" / "bin" / "python"
    if not rllib_python.exists():
        sys.exit("bench/rllib.py needs Ray RLlib: run ./scripts/bootstrap.sh to make .venv-rllib")
    os.execv(str(rllib_python), [str(rllib_python), *sys.argv])

import logging  # noqa: E402
import math  # noqa: E402
import random  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import gymnasium  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from ray.tune.registry import register_env  # noqa: E402

from vesk_quant import distributed, features, rllib  # noqa: E402
from vesk_quant.gym import TradingGymEnv  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # gym-anytrading's import-time deprecation notices
    from gym_anytrading.envs import StocksEnv  # noqa: E402

N = 20_000
WINDOW = 10
ENVS = 8
STEPS = 8_000
PEER_NAME = "StocksEnvBench-v0"


def closes(n, seed=5):
    rng = random.Random(seed)
    out = [100.0]
    for _ in range(n - 1):
        out.append(out[-1] * math.exp(rng.gauss(0.0, 0.01)))
    return out


PRICES = closes(N)
BARS = [{"timestamp": 60_000 * i, "open": p, "high": p * 1.001, "low": p * 0.999, "close": p, "volume": 1000.0 + i % 17}
        for i, p in enumerate(PRICES)]
# Close and volume over the window: 20 values, as many as StocksEnv's price and price change.
OBSERVATION = features.ohlcv(window=WINDOW)
OBSERVATION["features"] = [f for f in OBSERVATION["features"] if f["name"] in ("close", "volume")]
ENV_CONFIG = {"market_data": BARS, "action_space": {"type": "discrete", "n_quantity_bins": 1},
              "observation": OBSERVATION, "config": {"max_steps": N}}


def make_peer(_context=None):
    # RLlib's default networks take flat observations; StocksEnv's are (window, 2).
    env = StocksEnv(df=pd.DataFrame({"Close": PRICES}), window_size=WINDOW, frame_bound=(WINDOW, N))
    return gymnasium.wrappers.FlattenObservation(env)


def runner():
    config = distributed.DistributedRunner.from_toml_file(str(ROOT / "examples" / "distributed.toml")).to_dict()
    config["cluster"].update(num_workers=1, num_cpus_per_worker=1, object_store_memory_gb=0.2)
    config["resources"].update(num_envs_per_worker=ENVS, rollout_fragment_length=STEPS // ENVS,
                               train_batch_size=STEPS, sgd_minibatch_size=STEPS, num_sgd_iter=1)
    config["algorithm"]["hparams"]["model"] = {"fcnet_hiddens": [32, 32]}
    config["fault_tolerance"]["checkpoint_dir"] = "/nonexistent/unused"
    return distributed.DistributedRunner(config)


def sampled_steps_per_second(algo_config):
    algo = algo_config.build_algo()
    try:
        def sample():
            start = time.perf_counter()
            (episodes,) = algo.env_runner_group.foreach_env_runner(
                lambda r: sum(len(e) for e in r.sample(num_timesteps=STEPS)), local_env_runner=False)
            return episodes / (time.perf_counter() - start)

        sample()  # warm-up: first resets, lazy imports
        return max(sample() for _ in range(3))
    finally:
        algo.stop()


def bare_steps_per_second(env, actions):
    env.reset(seed=0)
    start = time.perf_counter()
    for a in actions:
        _, _, terminated, truncated, _ = env.step(a)
        if terminated or truncated:
            env.reset()
    return len(actions) / (time.perf_counter() - start)


def main():
    # The figures only: RLlib's notices about its API stack and deprecations go elsewhere.
    logging.getLogger("ray").setLevel(logging.ERROR)
    warnings.simplefilter("ignore", DeprecationWarning)
    ours_config = rllib.to_algorithm_config(runner(), ENV_CONFIG)
    peer_config = ours_config.copy(copy_frozen=False).environment(PEER_NAME, env_config={})

    rng = np.random.default_rng(1)
    ours_env, peer_env = TradingGymEnv(**ENV_CONFIG), make_peer()
    ours_bare = bare_steps_per_second(ours_env, rng.integers(0, ours_env.action_space.n, size=STEPS).tolist())
    peer_bare = bare_steps_per_second(peer_env, rng.integers(0, 2, size=STEPS).tolist())

    rllib.connect(runner(), num_cpus=2, log_to_driver=False)
    try:
        rllib.register_environment()
        register_env(PEER_NAME, make_peer)
        ours = sampled_steps_per_second(ours_config)
        peer = sampled_steps_per_second(peer_config)
    finally:
        ray.shutdown()

    print(f"RLlib env runner sampling, 1 runner x {ENVS} envs, PPO {ours_config.model_config['fcnet_hiddens']} "
          f"(ray {ray.__version__}):")
    print(f"  VeskTrading (close, volume x {WINDOW}) {ours:12,.0f} steps/s   bare env {ours_bare:10,.0f} steps/s "
          f"({ours / ours_bare:.0%} of sampling time in the env)")
    print(f"  StocksEnv (window {WINDOW})            {peer:12,.0f} steps/s   bare env {peer_bare:10,.0f} steps/s "
          f"({peer / peer_bare:.0%} of sampling time in the env)")
    print(f"  ratio ours/StocksEnv: {ours / peer:.2f}x (goal >= 1.5x)")
    # What is left when the environment's own time is taken out: RLlib's cost per step. An
    # environment that took no time at all would still be held to this.
    rllib_us = 1e6 * (1 / ours - 1 / ours_bare)
    print(f"  RLlib's own cost per step {rllib_us:.0f} us: an environment taking no time would reach "
          f"{1e6 / rllib_us / peer:.2f}x of StocksEnv here")


if __name__ == "__main__":
    main()
