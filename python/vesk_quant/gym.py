"""Gymnasium environment over the native ``TradingEnv``.

Importing this module registers the environment as ``VeskTrading-v0``::

    import gymnasium
    import vesk_quant.gym  # noqa: F401  (registers VeskTrading-v0)

    env = gymnasium.make("VeskTrading-v0", market_data=bars, action_space={"type": "discrete", "n_quantity_bins": 2})

``vesk_quant`` itself does not need Gymnasium; only this module does.
"""

from __future__ import annotations

from typing import Any

import gymnasium
import numpy as np
from gymnasium import spaces
from gymnasium.envs.registration import EnvSpec

from ._native import rl as _rl

__all__ = ["ENV_ID", "TradingGymEnv", "TradingVecEnv"]

ENV_ID = "VeskTrading-v0"
_ENTRY_POINT = "vesk_quant.gym:TradingGymEnv"


def _observation_space(bounds: dict[str, Any]) -> spaces.Box:
    low = np.asarray(bounds["low"], dtype=np.float64)
    high = np.asarray(bounds["high"], dtype=np.float64)
    # A value no bar could bound (no finite reading at all) gets the whole line.
    unbounded = ~(low <= high)
    low[unbounded], high[unbounded] = -np.inf, np.inf
    # A feature that never varies still needs a box of positive width.
    high = np.where(low == high, np.nextafter(high, np.inf), high)
    return spaces.Box(low=low, high=high, shape=tuple(bounds["shape"]), dtype=np.float64)


def _action_space(described: dict[str, Any]) -> spaces.Space:
    if described["type"] == "discrete":
        return spaces.Discrete(described["n_actions"])
    shape = tuple(described["shape"])
    low = np.full(shape, described["low"], dtype=np.float32)
    high = np.full(shape, described["high"], dtype=np.float32)
    return spaces.Box(low=low, high=high, shape=shape, dtype=np.float32)


class TradingGymEnv(gymnasium.Env):
    """``gymnasium.Env`` over ``vesk_quant.rl.TradingEnv``, built from the same keyword arguments.

    Observations are float64 arrays of the configured features, grouped by feature, oldest bar
    first (by default z-scored close and raw volume over one bar; see ``vesk_quant.features``). A discrete sell
    while nothing is held holds, so that every action of ``action_space`` is valid. ``terminated``
    is true when the data ran out, ``truncated`` when the environment's ``max_steps`` budget
    ended the episode. ``step`` before the first ``reset`` raises ``gymnasium.error.ResetNeeded``.
    """

    metadata = {"render_modes": ["ansi"], "render_fps": 4}

    def __init__(
        self,
        config: dict[str, Any] | None = None,
        action_space: dict[str, Any] | None = None,
        market_data: Any = None,  # a list of bar dicts, a pandas DataFrame or NumPy columns
        reward: str | None = None,
        render_mode: str | None = None,
        observation: dict[str, Any] | None = None,
    ) -> None:
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(
                f"render_mode must be None or one of {self.metadata['render_modes']}, got {render_mode!r}"
            )
        self._env = _rl.TradingEnv(
            config=config, action_space=action_space, market_data=market_data, reward=reward, observation=observation
        )
        self.render_mode = render_mode
        self.observation_space = _observation_space(self._env.observation_space)
        self.action_space = _action_space(self._env.action_space)
        self._discrete = isinstance(self.action_space, spaces.Discrete)
        if isinstance(self.action_space, spaces.Box):
            # The Box's own float32 bounds, the same for every value.
            self._action_size = int(np.prod(self.action_space.shape))
            self._action_bounds = (float(self.action_space.low.min()), float(self.action_space.high.max()))
        # Discrete actions above this index sell; with nothing held they hold instead.
        self._last_buy = self._env.action_space.get("n_quantity_bins", 0)
        self._needs_reset = True
        # gymnasium.make replaces this with its own; a directly built env can still be remade.
        self.spec = EnvSpec(
            id=ENV_ID,
            entry_point=_ENTRY_POINT,
            order_enforce=False,
            disable_env_checker=True,
            kwargs={
                "config": config,
                "action_space": action_space,
                "market_data": market_data,
                "reward": reward,
                "render_mode": render_mode,
                "observation": observation,
            },
        )

    @property
    def native(self) -> Any:
        """The wrapped ``TradingEnv``."""
        return self._env

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        super().reset(seed=seed)
        length = self._env.episode_length
        if length is None:
            observation, info = self._env.reset_gym()
        else:
            # A random start, drawn from the seeded generator, so that an agent does not learn one
            # path by heart; the episode needs `length` bars after its start.
            first_start = self._env.first_start
            last_start = max(self._env.num_bars - 1 - length, first_start)
            observation, info = self._env.reset_gym(start=int(self.np_random.integers(first_start, last_start + 1)))
        self._needs_reset = False
        return observation, info

    def step(self, action: Any) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        if self._needs_reset:
            raise gymnasium.error.ResetNeeded("Cannot call env.step() before calling env.reset()")
        if self._discrete:
            action = self._discrete_action(action)
            if action > self._last_buy and self._env.position <= 0:
                action = 0  # every action of the space must be valid: selling nothing holds
        else:
            action = self._continuous_action(action)
        try:
            # info holds last_fill only when the step placed an order: Gymnasium's vector
            # environments batch a missing value, not None beside a dict.
            observation, reward, terminated, truncated, info = self._env.step_gym(action)
        except StopIteration as finished:
            # A finished episode needs a reset, as in every Gymnasium environment.
            raise gymnasium.error.ResetNeeded(str(finished)) from None
        if terminated or truncated:
            self._needs_reset = True
        return observation, reward, terminated, truncated, info

    def _discrete_action(self, action: Any) -> int:
        space = self.action_space
        assert isinstance(space, spaces.Discrete)
        if isinstance(action, (int, np.integer)) and 0 <= action < space.n:  # the common case
            return int(action)
        if isinstance(action, np.ndarray) and action.shape == () and action.dtype.kind in "iub":
            action = action.item()
        if not isinstance(action, (int, np.integer, float, np.floating)):
            raise TypeError(f"action {action!r} of type {type(action).__name__} is not an action of {space}")
        if isinstance(action, (float, np.floating)) or not 0 <= action < space.n:
            raise ValueError(f"action {action!r} is not in {space}")
        return int(action)

    def _continuous_action(self, action: Any) -> list[float]:
        space = self.action_space
        assert isinstance(space, spaces.Box)
        try:
            values = np.asarray(action)
        except (TypeError, ValueError):
            values = np.asarray(None)
        if values.dtype.kind not in "biuf":
            raise TypeError(f"action {action!r} of type {type(action).__name__} is not an action of {space}")
        if values.size != self._action_size:
            raise ValueError(f"action {action!r} has {values.size} values, {space} takes {self._action_size}")
        # Plain floats compared with the bounds one by one: NumPy's per-call overhead on a
        # one-value array costs more than the whole native step.
        flat = [float(v) for v in values.ravel().tolist()]
        low, high = self._action_bounds
        if not all(low <= v <= high for v in flat):  # NaN fails both comparisons
            raise ValueError(f"action {action!r} is not in {space}")
        return flat

    def action_masks(self) -> np.ndarray:
        """Which actions the account allows now, as sb3-contrib's ``MaskablePPO`` expects.

        For a discrete space: hold always; a buy bin while the cash covers its share of the
        account value; a sell while something is held. A continuous space gives ``[True]``.
        """
        return self._env.action_mask_array()

    def render(self) -> str | None:
        if self.render_mode is None:
            gymnasium.logger.warn(
                "You are calling render method without specifying any render mode. "
                f'You can specify the render_mode at initialization, e.g. gymnasium.make("{ENV_ID}", render_mode="ansi")'
            )
            return None
        return self._env.render()

    def close(self) -> None:
        self._env.close()


if ENV_ID not in gymnasium.registry:
    # Registered without Gymnasium's default wrappers: the env checks the reset-before-step order
    # itself, and a bare env is what gymnasium.utils.env_checker.check_env expects to be given.
    gymnasium.register(id=ENV_ID, entry_point=_ENTRY_POINT, order_enforce=False, disable_env_checker=True)

from .vector import TradingVecEnv  # noqa: E402  (last: vector.py uses the helpers above)
