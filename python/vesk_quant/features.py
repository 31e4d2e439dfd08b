"""Ready-made observation configurations for ``TradingEnv(observation=...)``.

::

    from vesk_quant import features

    env = TradingGymEnv(market_data=bars, observation=features.ohlcv(window=32))
    env = TradingGymEnv(market_data=bars, observation=features.with_portfolio(features.ohlcv(window=32)))

Each function returns a plain dict, so a preset can be inspected and changed before use.
"""

from __future__ import annotations

import copy
from collections.abc import Iterable
from typing import Any

__all__ = ["ohlcv", "rolling", "with_portfolio"]

_PRICES = ("open", "high", "low", "close")
_PORTFOLIO = ("position", "cash", "portfolio_value", "unrealized_pnl", "realized_pnl")


def ohlcv(window: int = 32, normalizer: str = "zscore", clip: tuple[float, float] | None = (-5.0, 5.0)) -> dict[str, Any]:
    """Open, high, low, close and volume over the last ``window`` bars, each normalised by its running statistics."""

    def feature(name: str, source: dict[str, Any]) -> dict[str, Any]:
        out: dict[str, Any] = {"name": name, "source": source, "normalizer": normalizer}
        if clip is not None:
            out["clip"] = [float(clip[0]), float(clip[1])]
        return out

    features = [feature(f, {"type": "price", "field": f}) for f in _PRICES]
    features.append(feature("volume", {"type": "volume"}))
    return {"window": window, "features": features}


def rolling(
    field: str = "close",
    window: int = 20,
    aggregation: str = "mean",
    normalizer: str = "zscore",
    clip: tuple[float, float] | None = (-5.0, 5.0),
) -> dict[str, Any]:
    """One feature: ``aggregation`` (mean, std, max, min, last, skew or kurtosis) of a price
    ``field`` (or ``"volume"``) over the ``window`` bars before each bar, to append to an
    observation's ``"features"``. Episodes then start once that history exists
    (``TradingEnv.first_start``)."""
    source = {"type": "volume"} if field == "volume" else {"type": "price", "field": field}
    feature: dict[str, Any] = {
        "name": f"{field}_{aggregation}_{window}",
        "source": {"type": "rolling", "source": source, "window": window, "aggregation": aggregation},
        "normalizer": normalizer,
    }
    if clip is not None:
        feature["clip"] = [float(clip[0]), float(clip[1])]
    return feature


def with_portfolio(
    observation: dict[str, Any] | None = None, fields: Iterable[str] = ("position", "cash", "portfolio_value")
) -> dict[str, Any]:
    """``observation`` (by default :func:`ohlcv`) plus the account's ``fields``, z-scored against
    the values seen this episode and clipped to [-5, 5].

    The account is known for the current bar only: its earlier slots in the window hold the
    normalised value of 0.0.
    """
    out = copy.deepcopy(observation) if observation is not None else ohlcv()
    for field in fields:
        if field not in _PORTFOLIO:
            raise ValueError(f"unknown portfolio field {field!r}, expected one of {', '.join(_PORTFOLIO)}")
        out["features"].append(
            {"name": field, "source": {"type": "portfolio", "field": field}, "normalizer": "zscore",
             "clip": [-5.0, 5.0]}
        )
    return out
