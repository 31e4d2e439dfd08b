"""Rebuilds pickled and copied native objects (their classes are not importable by name)."""

from __future__ import annotations

from typing import Any


def trading_env(arguments: tuple[Any, ...], start: int | None, actions: list[Any]) -> Any:
    """A ``TradingEnv`` from its constructor's arguments, reset to ``start`` and stepped with ``actions``."""
    from ._native import rl

    env = rl.TradingEnv(*arguments)
    if start is not None:
        env.reset(start=start)
    for action in actions:
        try:
            env.step(action)
        except ValueError:
            pass  # a step that failed after its fill failed the same way the first time
    return env
