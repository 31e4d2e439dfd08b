"""Batched environment steps: TradingVecEnv against gym-anytrading and SyncVectorEnv, one run.

Environment steps per second for N = 1, 16 and 256 environments of 10^5 bars each, random
discrete actions generated beforehand:

- vesk_quant.gym.TradingVecEnv (one native call per batch, default thread count);
- gym-anytrading's StocksEnv (window 10), N instances stepped in a Python loop;
- gymnasium.vector.SyncVectorEnv over vesk_quant.gym.TradingGymEnv (wrapped so that its info
  batches: SyncVectorEnv cannot batch last_fill, None in one environment and a dict in another).

Goals: at N = 256 at least 20x StocksEnv and 10x SyncVectorEnv; at N = 1 no slower than one
TradingEnv.step. Then where the time of a batch goes: the cost of one native call that does not
grow with N (actions in, result tuple and info dict out) against the cost per environment (the
simulation itself), and the Python wrapper around the native call.
"""
import time
import warnings

import gymnasium
import numpy as np
import pandas as pd

from vesk_quant import rl
from vesk_quant.gym import TradingGymEnv, TradingVecEnv

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # gym-anytrading's import-time deprecation notices
    from gym_anytrading.envs import StocksEnv

BARS = 100_000
WINDOW = 10
DISCRETE = {"type": "discrete", "n_quantity_bins": 2}
CONFIG = {"max_steps": BARS}
PATHS = 8  # distinct instruments, shared round-robin by the environments


def frame(seed):
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, BARS)))
    return pd.DataFrame({"timestamp": np.arange(BARS, dtype=np.int64) * 60_000, "open": close, "high": close * 1.001,
                         "low": close * 0.999, "close": close, "volume": 1000.0 + np.arange(BARS) % 17})


FRAMES = [frame(seed) for seed in range(PATHS)]


class FillAlwaysADict(gymnasium.Wrapper):
    def _info(self, info):
        if info.get("last_fill") is None:
            info["last_fill"] = {"requested": 0.0, "quantity": 0.0, "fill_price": 0.0, "cost": 0.0, "side": "none", "filled": False}
        return info

    def reset(self, **kwargs):
        observation, info = self.env.reset(**kwargs)
        return observation, self._info(info)

    def step(self, action):
        *result, info = self.env.step(action)
        return (*result, self._info(info))


def rate(step, actions, n):
    """Environment steps per second over the batches of `actions`, best of three passes."""
    best = 0.0
    for _ in range(3):
        start = time.perf_counter()
        for a in actions:
            step(a)
        best = max(best, len(actions) * n / (time.perf_counter() - start))
    return best


def batches_for(n, env_steps):
    return max(env_steps // n, 20)


def ours(n, rng, **kwargs):
    envs = TradingVecEnv(market_data=[FRAMES[i % PATHS] for i in range(n)], config=CONFIG, action_space=DISCRETE, **kwargs)
    envs.reset(seed=0)
    actions = [rng.integers(0, 5, size=n) for _ in range(batches_for(n, 200_000))]
    return envs, rate(envs.step, actions, n), actions


def stocks_env(n, rng):
    peers = [StocksEnv(df=pd.DataFrame({"Close": FRAMES[i % PATHS]["close"]}), window_size=WINDOW, frame_bound=(WINDOW, BARS))
             for i in range(n)]
    for p in peers:
        p.reset(seed=0)
    actions = [rng.integers(0, 2, size=n).tolist() for _ in range(batches_for(n, 20_000))]

    def step(batch):
        for p, a in zip(peers, batch):
            p.step(a)

    return rate(step, actions, n)


def sync_vector_env(n, rng):
    peer = gymnasium.vector.SyncVectorEnv(
        [lambda i=i: FillAlwaysADict(TradingGymEnv(config=CONFIG, action_space=DISCRETE, market_data=FRAMES[i % PATHS]))
         for i in range(n)],
        observation_mode="different")
    peer.reset(seed=0)
    actions = [rng.integers(0, 5, size=n) for _ in range(batches_for(n, 10_000))]
    result = rate(peer.step, actions, n)
    peer.close()
    return result


def single_step_rate(rng):
    env = rl.TradingEnv(config=CONFIG, action_space=DISCRETE, market_data=FRAMES[0])
    env.reset()
    actions = rng.integers(0, 3, size=50_000).tolist()  # hold or buy: never an invalid sell
    best = 0.0
    for _ in range(3):
        env.reset()
        start = time.perf_counter()
        for a in actions:
            env.step(a)
        best = max(best, len(actions) / (time.perf_counter() - start))
    return best


def seconds_per_call(call, repeat=2_000):
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(repeat):
            call()
        best = min(best, (time.perf_counter() - start) / repeat)
    return best


def main():
    rng = np.random.default_rng(1)
    single = single_step_rate(rng)
    print(f"{BARS} bars per environment, random discrete actions; rates in environment steps per second")
    print(f"TradingEnv.step (one environment, Python loop)     {single:14,.0f}")
    print(f"{'N':>5} {'TradingVecEnv':>15} {'StocksEnv loop':>15} {'SyncVectorEnv':>15} {'vs StocksEnv':>13} {'vs SyncVecEnv':>14}")
    kept = {}
    for n in (1, 16, 256):
        envs, vec_rate, actions = ours(n, rng)
        kept[n] = (envs, actions[0])
        peer_rate = stocks_env(n, rng)
        sync_rate = sync_vector_env(n, rng)
        print(f"{n:>5} {vec_rate:15,.0f} {peer_rate:15,.0f} {sync_rate:15,.0f} {vec_rate / peer_rate:12.1f}x {vec_rate / sync_rate:13.1f}x")
        if n == 1:
            print(f"      N = 1 against TradingEnv.step: {vec_rate / single:.2f}x (goal >= 1x)")
        if n == 256:
            print(f"      N = 256 goals: >= 20x StocksEnv ({vec_rate / peer_rate:.1f}x), >= 10x SyncVectorEnv ({vec_rate / sync_rate:.1f}x)")
            one_thread, one_rate, _ = ours(n, rng, num_threads=1)
            print(f"      N = 256 on one thread: {one_rate:,.0f} steps/s ({envs.native.num_threads} threads by default)")
            del one_thread

    # Where the time goes: the native call's fixed part (conversion in and out) against its part per
    # environment (the simulation), and the Python wrapper around it.
    print("where the time of a batch goes (microseconds):")
    native_time = {}
    for n in (1, 256):
        envs, actions = kept[n]
        starts = envs._starts
        native_time[n] = seconds_per_call(lambda: envs.native.step(actions, starts), repeat=20_000 // n + 100)
        wrapped = seconds_per_call(lambda: envs.step(actions), repeat=20_000 // n + 100)
        print(f"  N = {n:>3}: TradingVecEnv.step {wrapped * 1e6:9.2f}   native call {native_time[n] * 1e6:9.2f}   "
              f"Python wrapper {max(wrapped - native_time[n], 0.0) * 1e6:6.2f} (within noise when 0)")
    per_env = (native_time[256] - native_time[1]) / 255
    fixed = native_time[1] - per_env
    print(f"  per call, whatever N (actions read, result tuple and info dict built): {fixed * 1e6:6.2f} us")
    print(f"  per environment (simulation and its rows of the arrays):               {per_env * 1e6:6.3f} us")


if __name__ == "__main__":
    main()
