"""LLM-driven trading agents over the risk-guarded trading tools.

- `openai_tools(tools)`: the "tools" array of a chat request, from the tools' own descriptions.
- `TradingAgent`: the agent loop. Every call the model makes is checked against the tool's schema
  before it runs; every refusal (invalid JSON, an invented field, a risk limit, an unknown or
  mismatched confirmation) goes back to the model as the tool's result, in English, and is counted.
- `make_router(config)`: a chat backend that fails over across the configured backends.
"""

from __future__ import annotations

import json
import math
import time
from collections import Counter
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any, Protocol

from . import llm, trading
from .errors import RiskRejected

__all__ = [
    "AgentTool",
    "ChatBackend",
    "LLMRouter",
    "Transcript",
    "TradingAgent",
    "make_router",
    "openai_tools",
    "schema_errors",
    "trading_tools",
]


class AgentTool(Protocol):
    """What the agent needs of a tool: the trading tools have all of it."""

    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    def parameters_schema(self) -> dict[str, Any]: ...
    def execute(self, args: dict[str, Any]) -> Any: ...


class ChatBackend(Protocol):
    def chat(self, messages: Sequence[Any], tools: list[dict[str, Any]] | None = None) -> Any: ...


def openai_tools(tools: Iterable[AgentTool]) -> list[dict[str, Any]]:
    """The "tools" array of an OpenAI chat request, one function entry per tool."""
    out = []
    for tool in tools:
        parameters = {k: v for k, v in tool.parameters_schema().items() if k != "$schema"}
        out.append(
            {"type": "function", "function": {"name": tool.name, "description": tool.description, "parameters": parameters}}
        )
    return out


def trading_tools(
    backend: trading.MockTradingBackend,
    risk: trading.RiskLimits,
    metrics: trading.TradingMetrics | None = None,
    mode: trading.Mode = "two_phase",
) -> list[AgentTool]:
    """The four trading tools on one backend; orders are two-phase unless `mode` says otherwise."""
    return [
        trading.PlaceOrderTool(backend, mode, risk, metrics),
        trading.CancelOrderTool(backend, risk, metrics),
        trading.ReplaceOrderTool(backend, risk, metrics),
        trading.QueryPortfolioTool(backend),
    ]


# ---- schema validation -------------------------------------------------------------------------

_TYPES: dict[str, Callable[[Any], bool]] = {
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "string": lambda v: isinstance(v, str),
    "boolean": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
}


def schema_errors(schema: dict[str, Any], value: Any, path: str = "arguments") -> list[str]:
    """Why `value` is not valid under `schema` (empty when it is), in English.

    Covers the keywords the tools' schemas use: type, enum, properties, required,
    additionalProperties, items, anyOf, minimum, maximum and exclusiveMinimum.
    """
    if "anyOf" in schema:
        branches = [schema_errors(s, value, path) for s in schema["anyOf"]]
        if all(branches):
            return [f"{path}: {value!r} matches none of the allowed forms ({'; '.join(b[0] for b in branches)})"]
        return []
    kind = schema.get("type")
    if kind is not None:
        kinds = kind if isinstance(kind, list) else [kind]
        if not any(_TYPES[k](value) for k in kinds):
            return [f"{path}: expected {' or '.join(kinds)}, got {json.dumps(value)}"]
    if "enum" in schema and value not in schema["enum"]:
        return [f"{path}: {json.dumps(value)} is not one of {json.dumps(schema['enum'])}"]
    errors: list[str] = []
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        if isinstance(value, float) and not math.isfinite(value):
            errors.append(f"{path}: {value} is not a finite number")
        if "exclusiveMinimum" in schema and not value > schema["exclusiveMinimum"]:
            errors.append(f"{path}: {value} must be greater than {schema['exclusiveMinimum']}")
        if "minimum" in schema and value < schema["minimum"]:
            errors.append(f"{path}: {value} is below the minimum {schema['minimum']}")
        if "maximum" in schema and value > schema["maximum"]:
            errors.append(f"{path}: {value} is above the maximum {schema['maximum']}")
    if isinstance(value, dict):
        properties = schema.get("properties", {})
        for key in schema.get("required", []):
            if key not in value:
                errors.append(f"{path}: missing required field {key!r}")
        for key, item in value.items():
            if key in properties:
                errors.extend(schema_errors(properties[key], item, f"{path}.{key}"))
            elif schema.get("additionalProperties") is False:
                errors.append(f"{path}: unknown field {key!r} (allowed: {', '.join(properties)})")
    if isinstance(value, list) and "items" in schema:
        for i, item in enumerate(value):
            errors.extend(schema_errors(schema["items"], item, f"{path}[{i}]"))
    return errors


# ---- the agent loop ----------------------------------------------------------------------------


@dataclass
class Transcript:
    """What one run of the agent did."""

    messages: list[dict[str, Any]] = field(default_factory=list)  # as sent to the model
    tool_calls: list[dict[str, Any]] = field(default_factory=list)  # {"id", "name", "arguments"}
    results: list[dict[str, Any]] = field(default_factory=list)  # {"tool_call_id", "name", "ok", "result"}
    refusals: list[dict[str, Any]] = field(default_factory=list)  # {"tool_call_id", "name", "rule", "reason", ...}
    usage: dict[str, int] = field(
        default_factory=lambda: {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0}
    )
    steps: int = 0  # chat calls made
    stopped: str = ""  # "done" (the model answered without tools) or "max_steps"
    final: str = ""  # the model's last text

    def render(self) -> str:
        """A readable account of the run, one line per message."""
        lines = []
        for m in self.messages:
            text = m.get("content") or ""
            if m.get("tool_calls"):
                calls = json.loads(m["tool_calls"])
                text = (text + " " if text else "") + ", ".join(f"{c['function_name']}({c['arguments']})" for c in calls)
            who = m["role"] if m["role"] != "tool" else f"tool[{m.get('tool_call_id')}]"
            lines.append(f"{who:>12}: {text}")
        lines.append(f"{'':>12}  stopped: {self.stopped} after {self.steps} step(s); tokens {self.usage['total_tokens']}")
        return "\n".join(lines)


class _Refused(Exception):
    def __init__(self, rule: str, reason: str, **numbers: Any) -> None:
        super().__init__(reason)
        self.rule = rule
        self.reason = reason
        self.numbers = numbers


# The request fields a confirmation must repeat exactly (extras carries only the token).
_ORDER_FIELDS = {
    "symbol": None, "side": None, "quantity": None, "order_type": "Limit", "price": None,
    "stop_loss": None, "take_profit": None, "time_in_force": "GTC",
}


def _order_of(args: dict[str, Any]) -> dict[str, Any]:
    return {k: args.get(k, default) for k, default in _ORDER_FIELDS.items()}


class TradingAgent:
    """Runs a model over trading tools until it answers without calling one, or `max_steps`.

    Each tool call is checked before it runs: its arguments must be JSON, name a known tool and be
    valid under the tool's schema (no invented fields, no non-positive amounts); orders must carry
    a price (`require_price`), since an unpriced order skips the notional limit and would be filled
    at the backend's own price. Two-phase confirmations are held by the agent: the model sees a
    handle of the agent's own ("confirm-1"), may confirm only a handle it received and not yet
    used, and only with the very order it was given for; the real token never reaches the model.

    Every refusal goes back to the model as the tool's result ({"error": {"rule", "reason", ...}})
    and is counted in `metrics` (per rule), beside the trading collector's own risk-block counts.
    Tool results shown to the model leave out wall-clock stamps, so a conversation replays exactly.
    """

    def __init__(
        self,
        backend: ChatBackend,
        tools: Sequence[AgentTool],
        system_prompt: str,
        max_steps: int = 8,
        *,
        require_price: bool = True,
    ) -> None:
        if max_steps < 1:
            raise ValueError(f"max_steps must be at least 1, got {max_steps}")
        self.backend = backend
        self.tools = {tool.name: tool for tool in tools}
        if len(self.tools) != len(tools):
            raise ValueError("two tools share a name")
        self.system_prompt = system_prompt
        self.max_steps = max_steps
        self.require_price = require_price
        self.metrics: Counter[str] = Counter()  # refusals per rule, over the agent's life
        self._schemas = {name: tool.parameters_schema() for name, tool in self.tools.items()}
        self._offered = openai_tools(tools)
        self._pending: dict[str, tuple[str, dict[str, Any]]] = {}  # handle -> (token, order)
        self._handles = 0

    # -- one run

    def run(self, task: str) -> Transcript:
        t = Transcript()
        t.messages = [{"role": "system", "content": self.system_prompt}, {"role": "user", "content": task}]
        for _ in range(self.max_steps):
            reply = self.backend.chat(t.messages, tools=self._offered)
            t.steps += 1
            for key in t.usage:
                t.usage[key] += int(reply[key])
            calls = reply.get("tool_calls") or []
            t.final = reply["content"]
            assistant: dict[str, Any] = {"role": "assistant", "content": reply["content"]}
            if calls:
                assistant["tool_calls"] = json.dumps(
                    [{"id": c["id"], "function_name": c["name"], "arguments": c["arguments"]} for c in calls]
                )
            t.messages.append(assistant)
            if not calls:
                t.stopped = "done"
                return t
            for call in calls:
                t.tool_calls.append(dict(call))
                content = self._answer(call, t)
                t.messages.append({"role": "tool", "content": content, "tool_call_id": call["id"]})
        t.stopped = "max_steps"
        return t

    def _answer(self, call: dict[str, Any], t: Transcript) -> str:
        name = call["name"]
        try:
            result = self._run_call(name, call["arguments"])
        except _Refused as r:
            self.metrics[r.rule] += 1
            refusal = {"rule": r.rule, "reason": r.reason, **r.numbers}
            t.refusals.append({"tool_call_id": call["id"], "name": name, **refusal})
            t.results.append({"tool_call_id": call["id"], "name": name, "ok": False, "result": refusal})
            return json.dumps({"error": refusal}, ensure_ascii=False)
        shown = _without_stamps(result)
        t.results.append({"tool_call_id": call["id"], "name": name, "ok": True, "result": shown})
        return json.dumps(shown, ensure_ascii=False)

    def _run_call(self, name: str, arguments: Any) -> Any:
        tool = self.tools.get(name)
        if tool is None:
            raise _Refused("unknown_tool", f"there is no tool {name!r}; the tools are {', '.join(self.tools)}")
        try:
            args = json.loads(arguments) if isinstance(arguments, str) else arguments
        except json.JSONDecodeError as e:
            raise _Refused("invalid_json", f"the arguments are not valid JSON: {e}") from None
        errors = schema_errors(self._schemas[name], args)
        if errors:
            raise _Refused("invalid_arguments", "; ".join(errors))
        if name == "place_order" and getattr(tool, "mode", None) == "two_phase":
            return self._place_two_phase(tool, args)
        if self.require_price:
            order = args.get("new_req") if name == "replace_order" else args if name == "place_order" else None
            if order is not None and order.get("price") is None:
                raise _Refused(
                    "missing_price",
                    "orders must carry a price: without one the notional limit cannot be checked "
                    "and the backend would fill at its own price",
                )
        return self._execute(tool, args)

    def _place_two_phase(self, tool: AgentTool, args: dict[str, Any]) -> Any:
        extras = args.get("extras")
        handle = extras.get("confirm_token") if isinstance(extras, dict) else None
        if handle is None:
            if self.require_price and args.get("price") is None:
                raise _Refused(
                    "missing_price",
                    "orders must carry a price: without one the notional limit cannot be checked "
                    "and the backend would fill at its own price",
                )
            order = _order_of(args)
            ack = self._execute(tool, order)
            token = ack.get("confirm_token")
            if token is None:
                return ack
            self._handles += 1
            handle = f"confirm-{self._handles}"
            self._pending[handle] = (token, order)
            return {**ack, "confirm_token": handle}
        if not isinstance(handle, str) or handle not in self._pending:
            raise _Refused(
                "unknown_confirm_token",
                f"confirm_token {json.dumps(handle)} was not issued by a pending order, or was already used",
            )
        token, order = self._pending[handle]
        asked = _order_of(args)
        if asked != order:
            diff = {k: {"pending": order[k], "requested": asked[k]} for k in order if order[k] != asked[k]}
            raise _Refused(
                "confirm_mismatch",
                "the confirmation differs from the pending order in " + ", ".join(diff)
                + "; confirm with the same order or place a new one",
                differences=diff,
            )
        del self._pending[handle]  # used once, whatever the outcome
        ack = self._execute(tool, {**order, "extras": {"confirm_token": token}})
        return ack

    @staticmethod
    def _execute(tool: AgentTool, args: dict[str, Any]) -> Any:
        try:
            return tool.execute(args)
        except RiskRejected as e:
            raise _Refused(e.rule, e.reason, limit=e.limit, value=e.value) from None
        except ValueError as e:
            raise _Refused("invalid_arguments", f"the tool refused the arguments: {e}") from None
        except RuntimeError as e:
            raise _Refused("execution_failed", f"the tool failed: {_in_english(str(e))}") from None


# The tools' own words in the failures the agent can meet (risk refusals come as RiskRejected).
_ENGLISH = {"后端调用失败: ": "backend call failed: ", "未找到待确认订单: ": "no pending order for token: ",
            "序列化失败: ": "could not write the answer: "}


def _in_english(message: str) -> str:
    for chinese, english in _ENGLISH.items():
        message = message.replace(chinese, english)
    return message


def _without_stamps(value: Any) -> Any:
    if isinstance(value, dict):
        return {k: _without_stamps(v) for k, v in value.items() if k not in ("timestamp_ms", "as_of_ms")}
    if isinstance(value, list):
        return [_without_stamps(v) for v in value]
    return value


# ---- failover ----------------------------------------------------------------------------------

_RETRYABLE = ("network error: ", "rate limited ", "backend error: ")


class LLMRouter:
    """Chat over several backends in order: when one's retries end with a retryable error (network,
    rate limit, server status), the next is tried. A backend whose calls failed
    `failures_before_cooldown` times in a row is skipped for `cooldown_secs`, unless every backend is
    cooling down. A parse error (the server answered, but not a completion) is not retried
    elsewhere. Errors name the backends that failed."""

    def __init__(
        self,
        backends: Sequence[tuple[str, llm.LLMBackend]],
        cooldown_secs: float = 30.0,
        failures_before_cooldown: int = 2,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.backends = list(backends)
        self.cooldown_secs = cooldown_secs
        self.failures_before_cooldown = failures_before_cooldown
        self._clock = clock
        self._failures = {name: 0 for name, _ in self.backends}
        self._cooling_until = {name: -math.inf for name, _ in self.backends}
        self.last_backend: str | None = None

    def cooling_down(self) -> list[str]:
        """The names of the backends skipped right now."""
        now = self._clock()
        return [name for name, _ in self.backends if self._cooling_until[name] > now]

    def chat(self, messages: Sequence[Any], tools: list[dict[str, Any]] | None = None) -> Any:
        cooling = set(self.cooling_down())
        order = [b for b in self.backends if b[0] not in cooling]
        if not order:  # all cooling down: try them anyway, the soonest back first
            order = sorted(self.backends, key=lambda b: self._cooling_until[b[0]])
        failed: list[str] = []
        for name, backend in order:
            try:
                reply = backend.chat(messages, tools=tools)
            except RuntimeError as e:
                text = str(e)
                failed.append(f"backend '{name}': {text}")
                if not text.startswith(_RETRYABLE):
                    raise RuntimeError("; ".join(failed)) from e
                self._failures[name] += 1
                if self._failures[name] >= self.failures_before_cooldown:
                    self._cooling_until[name] = self._clock() + self.cooldown_secs
                continue
            self._failures[name] = 0
            self._cooling_until[name] = -math.inf
            self.last_backend = name
            return reply
        raise RuntimeError("; ".join(failed))


def make_router(config: dict[str, Any]) -> llm.LLMBackend | LLMRouter:
    """A chat backend over every configured backend, failing over in order.

    `config` is `make_backend`'s, plus an optional "failover" dict ("cooldown_secs",
    "failures_before_cooldown"). With a single backend this is `make_backend` itself.
    """
    if not isinstance(config, dict):
        raise TypeError(f"config must be a dict, not {type(config).__name__}")
    rest = {k: v for k, v in config.items() if k != "failover"}
    failover = dict(config.get("failover") or {})
    single = llm.make_backend(rest)  # reads and validates the whole configuration
    entries = rest.get("backends") or ([rest["backend"]] if rest.get("backend") else [])
    if len(entries) <= 1:
        return single
    unknown = set(failover) - {"cooldown_secs", "failures_before_cooldown"}
    if unknown:
        raise ValueError(f"unknown failover keys: {', '.join(sorted(unknown))}")
    backends: list[tuple[str, llm.LLMBackend]] = []
    for i, entry in enumerate(entries):
        name = entry.get("name") or f"backends[{i}]"
        if any(name == n for n, _ in backends):
            name = f"{name}#{i}"
        own = {k: v for k, v in rest.items() if k != "backend"}
        backends.append((name, llm.make_backend({**own, "backends": [entry]})))
    return LLMRouter(
        backends,
        cooldown_secs=float(failover.get("cooldown_secs", 30.0)),
        failures_before_cooldown=int(failover.get("failures_before_cooldown", 2)),
    )
