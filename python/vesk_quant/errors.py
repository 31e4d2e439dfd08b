"""Exceptions of the Python layer.

`RiskRejected` is what the trading tools raise when a risk limit refuses a request. It derives
from `RuntimeError`, so code written against the plain `RuntimeError` still catches it, and its
message is the tool's message unchanged; the attributes give the refused rule and the numbers in
a form a program (or an agent explaining itself to a model) can use.
"""

from __future__ import annotations

import re

__all__ = ["RiskRejected", "risk_rejected"]


class RiskRejected(RuntimeError):
    """A risk limit refused the request.

    Attributes:
        rule: the limit that refused: "allowed_symbols", "max_order_notional",
            "max_position_abs", "max_daily_orders", "max_daily_cancels" or "unknown".
        limit: the limit's value (a float, an int for the daily ceilings, the list of allowed
            symbols for the whitelist), or None when the message does not tell it.
        value: the requested value that passed the limit (the notional, the position after the
            order, the day's count, or the symbol), or None when unknown.
        reason: an English sentence naming the rule, the limit and the requested value.
    """

    rule: str
    limit: float | int | list[str] | None
    value: float | int | str | None
    reason: str

    def __init__(
        self,
        message: str,
        *,
        rule: str = "unknown",
        limit: float | int | list[str] | None = None,
        value: float | int | str | None = None,
        reason: str = "",
    ) -> None:
        super().__init__(message)
        self.rule = rule
        self.limit = limit
        self.value = value
        self.reason = reason or f"refused by a risk limit: {message}"

    def __reduce__(self) -> tuple[object, ...]:
        return (_rebuild, (str(self), self.rule, self.limit, self.value, self.reason))


def _rebuild(message: str, rule: str, limit: object, value: object, reason: str) -> RiskRejected:
    return RiskRejected(message, rule=rule, limit=limit, value=value, reason=reason)  # type: ignore[arg-type]


_NUMBER = r"(-?[0-9]+(?:\.[0-9]+)?|NaN|-?inf)"
_WHITELIST = re.compile(r"symbol '(.*)' 不在白名单 (\[.*\]) 中$", re.S)
_NOTIONAL = re.compile(rf"单笔金额 {_NUMBER} 超过限额 {_NUMBER}$")
_POSITION = re.compile(rf"下单后持仓 {_NUMBER} 超过限额 {_NUMBER}$")
_DAILY = re.compile(r"单日订单数 ([0-9]+) 已超过限额 ([0-9]+)$")


def _symbols(listed: str) -> list[str]:
    # ["A", "B"] with backslash escapes, as the refusal writes the whitelist.
    return [re.sub(r"\\(.)", r"\1", s) for s in re.findall(r'"((?:[^"\\]|\\.)*)"', listed)]


def risk_rejected(message: str) -> RiskRejected:
    """The `RiskRejected` for a tool's refusal message (used by the native tools)."""
    if m := _WHITELIST.search(message):
        allowed = _symbols(m.group(2))
        return RiskRejected(
            message, rule="allowed_symbols", limit=allowed, value=m.group(1),
            reason=f"symbol {m.group(1)!r} is not in the allowed symbols {allowed}",
        )
    if m := _NOTIONAL.search(message):
        value, limit = float(m.group(1)), float(m.group(2))
        return RiskRejected(
            message, rule="max_order_notional", limit=limit, value=value,
            reason=f"order notional {m.group(1)} exceeds the limit max_order_notional={m.group(2)}",
        )
    if m := _POSITION.search(message):
        value, limit = float(m.group(1)), float(m.group(2))
        return RiskRejected(
            message, rule="max_position_abs", limit=limit, value=value,
            reason=f"position after the order {m.group(1)} exceeds the limit max_position_abs={m.group(2)}",
        )
    if m := _DAILY.search(message):
        # The cancel tool reports its ceiling with the same words, behind its own prefix.
        rule = "max_daily_cancels" if message.startswith("risk check failed: ") else "max_daily_orders"
        count, ceiling = int(m.group(1)), int(m.group(2))
        noun = "cancels" if rule == "max_daily_cancels" else "orders"
        return RiskRejected(
            message, rule=rule, limit=ceiling, value=count,
            reason=f"{noun} today would be {count}, over the limit {rule}={ceiling}",
        )
    return RiskRejected(message)
