"""Gymnasium vector environment over many native trading environments stepped by one call.

``TradingVecEnv`` holds N environments in one native object (``vesk_quant.rl.TradingVecEnv``):
one per instrument, per seed or per parameter set. ``step`` hands all N actions to native code,
which steps the environments (on a small pool of threads for large N, without the interpreter
lock) and writes straight into NumPy arrays made once::

    from vesk_quant.gym import TradingVecEnv

    envs = TradingVecEnv(market_data=[btc_bars, eth_bars, sol_bars], action_space={"type": "discrete", "n_quantity_bins": 2})
    observations, info = envs.reset(seed=0)
    observations, rewards, terminated, truncated, info = envs.step(envs.action_space.sample())

Each sub-environment behaves as ``vesk_quant.gym.TradingGymEnv`` built from the same keyword
arguments, and the whole as ``gymnasium.vector.SyncVectorEnv`` over those environments.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import gymnasium
import numpy as np
from gymnasium.utils import seeding
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from ._native import rl as _rl

__all__ = ["TradingVecEnv"]


class TradingVecEnv(VectorEnv):
    """``gymnasium.vector.VectorEnv`` over N native trading environments stepped by one call.

    Build it from a list of keyword dicts, one per environment, each as ``TradingGymEnv`` takes
    them (``config``, ``action_space``, ``market_data``, ``reward``, ``observation``); or from one
    configuration and a list of bar sources (``market_data=[bars, ...]``). Keywords given beside
    ``envs`` serve every dict that lacks them. Each environment may have its own bars, costs,
    observation configuration, episode length and seed; all must share the action space and the
    observation shape. ``observation_space`` bounds the observations of every environment.

    Arrays: ``reset`` and ``step`` return the same NumPy arrays every time, overwritten by the next
    call (as envpool does): copy what you keep, or pass ``copy=True`` for fresh arrays. ``info``
    is a new dict of arrays filled by the native step, one entry per environment:
    ``portfolio_value``, ``trades_executed``, ``transaction_costs``, ``current_step``, ``done``,
    ``initial_capital``, ``action_mask`` (num_envs, n_actions), and ``last_fill``, a dict of
    ``requested``, ``quantity``, ``fill_price``, ``cost``, ``side`` (1 buy, -1 sell, 0 none) and
    ``filled``, whose mask ``_last_fill`` marks the environments whose step placed an order. Every
    other key has a mask ``_key`` (all true), as Gymnasium's vector environments give.

    Autoreset (``metadata["autoreset_mode"]``): by default ``AutoresetMode.NEXT_STEP``, Gymnasium
    1.x's own: the step after an environment's episode ended resets it, ignores its action and
    returns its first observation with reward 0 and both flags false. ``AutoresetMode.SAME_STEP``
    resets it in the step that ended the episode: that step returns the new first observation and
    puts the last one in ``info["final_obs"]`` and its info in ``info["final_info"]``.
    ``AutoresetMode.DISABLED`` leaves the reset to ``reset(options={"reset_mask": mask})``.

    Seeding: ``reset(seed=s)`` seeds environment i with ``s + i`` (a list gives each its own), as
    ``SyncVectorEnv`` does; an environment never seeded that way but given ``config["seed"]``
    starts from that seed. Random episode starts (``config["episode_length"]``) come from each
    environment's generator exactly as ``TradingGymEnv.reset`` draws them.

    Threads: batches of 64 environments or more are stepped on ``num_threads`` native threads
    (default: the number of cores); the results do not depend on the number of threads. The
    interpreter lock is released while the environments step, so other Python threads run.
    """

    metadata = {"autoreset_mode": AutoresetMode.NEXT_STEP, "render_modes": []}

    def __init__(
        self,
        envs: Sequence[Mapping[str, Any]] | None = None,
        *,
        market_data: Sequence[Any] | None = None,
        config: dict[str, Any] | None = None,
        action_space: dict[str, Any] | None = None,
        reward: str | None = None,
        observation: dict[str, Any] | None = None,
        num_threads: int | None = None,
        autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
        copy: bool = False,
    ) -> None:
        from .gym import _action_space, _observation_space  # gym re-exports this module

        shared = {"config": config, "action_space": action_space, "reward": reward, "observation": observation}
        shared = {k: v for k, v in shared.items() if v is not None}
        if envs is not None and market_data is not None:
            raise ValueError("give either envs (a list of keyword dicts) or market_data (a list of bar sources), not both")
        if envs is not None:
            if isinstance(envs, Mapping) or not isinstance(envs, Sequence):
                raise TypeError(f"envs must be a list of dicts of TradingEnv keyword arguments, got {type(envs).__name__}")
            kwargs = []
            for i, env in enumerate(envs):
                if not isinstance(env, Mapping):
                    raise TypeError(f"envs[{i}] must be a dict of TradingEnv keyword arguments, got {type(env).__name__}")
                kwargs.append({**shared, **env})
        elif market_data is not None:
            if isinstance(market_data, Mapping) or not isinstance(market_data, Sequence):
                raise TypeError(
                    f"market_data must be a list of bar sources, one per environment, got {type(market_data).__name__}"
                )
            kwargs = [{**shared, "market_data": bars} for bars in market_data]
        else:
            raise ValueError("give envs (a list of keyword dicts) or market_data (a list of bar sources)")
        self.autoreset_mode = autoreset_mode if isinstance(autoreset_mode, AutoresetMode) else AutoresetMode(autoreset_mode)
        self.metadata = {**type(self).metadata, "autoreset_mode": self.autoreset_mode}
        self.copy = copy
        self._native = _rl.TradingVecEnv(kwargs, num_threads=num_threads)
        native = self._native
        self.num_envs = native.num_envs
        self.render_mode = None
        self.single_observation_space = _observation_space(native.observation_space)
        self.single_action_space = _action_space(native.action_space)
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)

        self._observations = native.observations
        self._needs_reset = native.needs_reset

        # Starts of the next resets: the first bar an episode can start at, or a draw from the
        # environment's generator when it has an episode length.
        self._first_starts = native.first_starts
        self._last_starts: list[int | None] = [
            None if length is None else max(bars - 1 - length, first)
            for bars, first, length in zip(native.num_bars, self._first_starts, native.episode_lengths, strict=True)
        ]
        self._random = [i for i, last in enumerate(self._last_starts) if last is not None]
        self._random_mask = np.zeros(self.num_envs, dtype=np.bool_)
        self._random_mask[self._random] = True
        self._starts = np.array(self._first_starts, dtype=np.int64)
        self._configured_seeds = native.seeds
        self._generators: list[np.random.Generator | None] = [None] * self.num_envs
        self._was_reset = False
        # Steps that need nothing from Python go straight to the native call.
        self._direct = False

    @property
    def native(self) -> Any:
        """The wrapped ``vesk_quant.rl.TradingVecEnv``."""
        return self._native

    def _generator(self, i: int) -> np.random.Generator:
        generator = self._generators[i]
        if generator is None:
            generator, _ = seeding.np_random(self._configured_seeds[i])
            self._generators[i] = generator
        return generator

    def _draw_starts(self, which: np.ndarray) -> None:
        """Draws the start of every environment in ``which`` that starts at random."""
        for i in np.flatnonzero(which & self._random_mask).tolist():
            first, last = self._first_starts[i], self._last_starts[i]
            assert last is not None
            self._starts[i] = int(self._generator(i).integers(first, last + 1))

    def reset(
        self, *, seed: int | Sequence[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        if seed is None:
            seeds: list[int | None] = [None] * self.num_envs
        elif isinstance(seed, (int, np.integer)):
            super().reset(seed=int(seed))
            seeds = [int(seed) + i for i in range(self.num_envs)]
        else:
            seeds = list(seed)
            if len(seeds) != self.num_envs:
                raise ValueError(
                    f"If seeds are passed as a list the length must match num_envs={self.num_envs} but got length={len(seeds)}."
                )
        mask = None
        if options is not None and "reset_mask" in options:
            mask = options["reset_mask"]
            if not isinstance(mask, np.ndarray):
                raise TypeError(f"`options['reset_mask']` must be a numpy array, got {type(mask)}")
            if mask.shape != (self.num_envs,):
                raise ValueError(f"`options['reset_mask']` must have shape `({self.num_envs},)`, got {mask.shape}")
            if mask.dtype != np.bool_:
                raise TypeError(f"`options['reset_mask']` must have `dtype=np.bool_`, got {mask.dtype}")
            if not mask.any():
                raise ValueError(
                    f"`options['reset_mask']` must contain a boolean array with at least one True value, got reset_mask={mask}"
                )
            if not self._was_reset:
                raise gymnasium.error.ResetNeeded("reset every environment before resetting some with a reset_mask")
            mask = np.ascontiguousarray(mask)
        which = np.ones(self.num_envs, dtype=np.bool_) if mask is None else mask
        for i in np.flatnonzero(which).tolist():
            if seeds[i] is not None:
                self._generators[i], _ = seeding.np_random(seeds[i])
        self._draw_starts(which)
        observations, info = self._native.reset(self._starts, mask)
        self._was_reset = True
        self._direct = self.autoreset_mode is AutoresetMode.NEXT_STEP and not self._random and not self.copy
        return self._result(observations), self._copied_info(info)

    def step(self, actions: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        native = self._native
        if self._direct:
            return native.step(actions, self._starts)
        if not self._was_reset:
            raise gymnasium.error.ResetNeeded("Cannot call step() before calling reset()")
        if native.num_needing_reset:
            if self.autoreset_mode is AutoresetMode.DISABLED:
                raise ValueError(
                    f"environments {np.flatnonzero(self._needs_reset).tolist()} ended their episodes; with autoreset "
                    "disabled, reset them with reset(options={'reset_mask': mask}) before stepping"
                )
            self._draw_starts(self._needs_reset)
        observations, rewards, terminated, truncated, info = native.step(actions, self._starts)
        if self.autoreset_mode is AutoresetMode.SAME_STEP and native.num_needing_reset:
            ended = self._needs_reset.copy()
            final_obs = np.full(self.num_envs, None, dtype=object)
            for i in np.flatnonzero(ended).tolist():
                final_obs[i] = observations[i].copy()
            final_info = _copied(info)
            self._draw_starts(ended)
            _, info = native.reset(self._starts, ended, autoreset=True)
            info = self._copied_info(info)
            info["final_obs"], info["_final_obs"] = final_obs, ended
            info["final_info"], info["_final_info"] = final_info, ended
        else:
            info = self._copied_info(info)
        return (
            self._result(observations),
            self._result(rewards),
            self._result(terminated),
            self._result(truncated),
            info,
        )

    def _result(self, array: np.ndarray) -> np.ndarray:
        return array.copy() if self.copy else array

    def _copied_info(self, info: dict[str, Any]) -> dict[str, Any]:
        return _copied(info) if self.copy else info

    def action_masks(self) -> np.ndarray:
        """Which actions each account allows now, (num_envs, n_actions), as sb3-contrib's ``MaskablePPO`` expects."""
        return self._native.info()["action_mask"].copy()

    def close_extras(self, **kwargs: Any) -> None:
        self._native.close()

    def __repr__(self) -> str:
        return f"TradingVecEnv(num_envs={self.num_envs}, autoreset_mode={self.autoreset_mode.name})"


def _copied(info: dict[str, Any]) -> dict[str, Any]:
    return {key: _copied(value) if isinstance(value, dict) else value.copy() for key, value in info.items()}
