"""PPO from stable-baselines3 on a mean-reverting price, out of sample against buy-and-hold and a
random policy. Needs stable-baselines3 (and so torch): `make test-slow` installs it.

    python examples/train_ppo.py
"""

from __future__ import annotations

from typing import Any

import numpy as np
from stable_baselines3 import PPO  # type: ignore[import-not-found, unused-ignore]

from vesk_quant import features
from vesk_quant.gym import TradingGymEnv

ACTIONS = {"type": "discrete", "n_quantity_bins": 1}  # hold, buy all, sell all
CONFIG = {"transaction_cost": 0.0005, "slippage": 0.0001, "max_steps": 10_000}


def mean_reverting(n: int, seed: int) -> dict[str, np.ndarray]:
    """An Ornstein-Uhlenbeck log price around 100: far below the mean, it tends to come back."""
    rng = np.random.default_rng(seed)
    x = np.zeros(n)
    for i in range(1, n):
        x[i] = x[i - 1] * 0.9 + rng.normal(0.0, 0.01)
    close = 100.0 * np.exp(x)
    return {"timestamp": np.arange(n) * 60_000, "open": close, "high": close * 1.001, "low": close * 0.999,
            "close": close, "volume": np.full(n, 1000.0)}


def make_env(bars: dict[str, np.ndarray], episode_length: int | None = None) -> TradingGymEnv:
    config = dict(CONFIG, episode_length=episode_length) if episode_length else CONFIG
    return TradingGymEnv(market_data=bars, action_space=ACTIONS, config=config, observation=features.ohlcv(window=8))


def episode_return(env: TradingGymEnv, policy: Any) -> float:
    observation, info = env.reset(seed=0)
    terminated = truncated = False
    while not (terminated or truncated):
        observation, _, terminated, truncated, info = env.step(policy(observation))
    return float(info["portfolio_value"] / info["initial_capital"] - 1.0)


def evaluate(timesteps: int = 60_000, seed: int = 0) -> dict[str, float]:
    train, test = mean_reverting(20_000, seed), mean_reverting(3_000, seed + 1)
    model = PPO("MlpPolicy", make_env(train, episode_length=500), seed=seed, verbose=0)
    model.learn(total_timesteps=timesteps)
    rng = np.random.default_rng(seed)
    first = test["close"][0]
    last = test["close"][-1]
    return {
        "ppo": episode_return(make_env(test), lambda o: int(model.predict(o, deterministic=True)[0])),
        "buy_and_hold": float(last / first - 1.0),
        "random": episode_return(make_env(test), lambda o: int(rng.integers(0, 3))),
    }


if __name__ == "__main__":
    for name, value in evaluate().items():
        print(f"{name:<13} {value:+.2%}")
