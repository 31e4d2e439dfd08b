"""Tool calling through the chat client, the trading agent loop and failover, against the scripted
OpenAI-compatible server."""
import json
import sys
from pathlib import Path

import pytest

from vesk_quant import llm, trading
from vesk_quant.agent import LLMRouter, TradingAgent, make_router, openai_tools, trading_tools

sys.path.insert(0, str(Path(__file__).resolve().parent))
from chat_server import completion  # noqa: E402

KEY = "sk-test-4f9a1c"
ASK = [{"role": "user", "content": "hi"}]


def backend_entry(url, model="test-model", name=None):
    entry = {"base_url": url, "api_key": KEY, "model": model}
    if name:
        entry["name"] = name
    return entry


def config(url, **retry):
    retry.setdefault("initial_backoff_ms", 1)
    return {"backends": [backend_entry(url)], "retry": retry}


def sent(server):
    return [json.loads(r["body"]) for r in server.requests()]


def calls_reply(*calls, content=None):
    """A completion asking for tools: calls are (id, name, arguments) with arguments a text or a value."""
    return {"json": completion(content, "tool_calls", message={"tool_calls": [
        {"id": i, "type": "function", "function": {"name": n, "arguments": a}} for i, n, a in calls]})}


# ---- tool calling through the chat client ------------------------------------------------------


def test_chat_sends_tools_and_returns_tool_calls(server):
    backend = llm.make_backend(config(server.url))
    tools = openai_tools(trading_tools(trading.MockTradingBackend(), trading.RiskLimits.permissive()))
    server.script(
        calls_reply(("c1", "place_order", '{"symbol":"BTC-USDT"}'), ("c2", "query_portfolio", {"symbol": "X"})),
        {"json": completion("done")},
        calls_reply(("c3", "query_portfolio", "{}")),
    )
    first = backend.chat(ASK, tools=tools)
    assert list(first) == ["content", "finish_reason", "prompt_tokens", "completion_tokens", "total_tokens",
                           "tool_calls"]
    assert first["finish_reason"] == "ToolCalls" and first["content"] == ""
    # An object sent in place of the arguments text is accepted, written as compact JSON text.
    assert first["tool_calls"] == [{"id": "c1", "name": "place_order", "arguments": '{"symbol":"BTC-USDT"}'},
                                   {"id": "c2", "name": "query_portfolio", "arguments": '{"symbol":"X"}'}]
    # No calls: the usual keys only.
    assert list(backend.chat(ASK, tools=tools)) == ["content", "finish_reason", "prompt_tokens",
                                                    "completion_tokens", "total_tokens"]
    # Without tools offered, the result keeps exactly its old keys even if the model calls one.
    assert "tool_calls" not in backend.chat(ASK)
    bodies = sent(server)
    assert bodies[0]["tools"] == tools and bodies[2]["tools"] == []
    # Bare function dicts are accepted too.
    server.script({"json": completion("x")})
    backend.chat(ASK, tools=[{"name": "f", "parameters": {"type": "object"}}])
    assert sent(server)[0]["tools"] == [{"type": "function", "function": {
        "name": "f", "description": "", "parameters": {"type": "object"}}}]


@pytest.mark.parametrize("tools, error, text", [
    ("place_order", TypeError, "tools must be a list of dicts or None, not str"),
    ([{"description": "no name"}], ValueError, r"tools\[0\] has no str 'name'"),
    ([{"name": "f"}, 3], ValueError, r"tools\[1\] must be a dict"),
    ([{"name": "f", "description": 5}], ValueError, r"tools\[0\]\['description'\] must be str"),
])
def test_bad_tools_are_refused_before_sending(server, tools, error, text):
    with pytest.raises(error, match=text):
        llm.make_backend(config(server.url)).chat(ASK, tools=tools)
    assert server.requests() == []


# ---- the agent loop ----------------------------------------------------------------------------

SYSTEM = "You trade BTC-USDT carefully."
ORDER = {"symbol": "BTC-USDT", "side": "Buy", "quantity": 0.01, "price": 50000.0}


def make_agent(server, risk=None, **kwargs):
    book = trading.MockTradingBackend()
    metrics = trading.TradingMetrics()
    tools = trading_tools(book, risk or trading.RiskLimits(max_order_notional=1000.0), metrics)
    agent = TradingAgent(llm.make_backend(config(server.url)), tools, SYSTEM, **kwargs)
    return agent, book, metrics


def test_two_phase_order_placed_through_the_loop(server):
    agent, book, metrics = make_agent(server)
    server.script(
        calls_reply(("a", "place_order", json.dumps(ORDER))),
        calls_reply(("b", "place_order", json.dumps({**ORDER, "extras": {"confirm_token": "confirm-1"}}))),
        {"json": completion("Bought 0.01 BTC.")},
    )
    t = agent.run("Buy 0.01 BTC at 50000.")
    assert (t.stopped, t.steps, t.final) == ("done", 3, "Bought 0.01 BTC.")
    assert t.refusals == [] and book.order_count() == 1
    assert [r["result"]["status"] for r in t.results] == ["Pending", "Filled"]
    assert t.results[0]["result"]["confirm_token"] == "confirm-1"  # the agent's handle, not the token
    assert t.usage == {"prompt_tokens": 9, "completion_tokens": 3, "total_tokens": 12}
    bodies = sent(server)
    # The conversation as the model saw it: assistant calls, then one tool message per call.
    last = bodies[2]["messages"]
    assert [m["role"] for m in last] == ["system", "user", "assistant", "tool", "assistant", "tool"]
    assert last[2]["tool_calls"][0]["function"] == {"name": "place_order", "arguments": json.dumps(ORDER)}
    assert last[3]["tool_call_id"] == "a" and json.loads(last[3]["content"]) == {
        "confirm_token": "confirm-1", "order_id": "PENDING", "quantity": 0.01, "side": "Buy", "status": "Pending",
        "symbol": "BTC-USDT"}
    assert json.loads(last[5]["content"])["order_id"] == "MOCK-1"
    assert bodies[0]["tools"] == openai_tools(agent.tools.values())
    assert sum(s["value"] for s in metrics.snapshot_filtered("trading_orders_total")) == 1.0


def test_hostile_model_passes_no_limit(server):
    agent, book, metrics = make_agent(server, risk=trading.RiskLimits(max_order_notional=1000.0, max_position_abs=1.0))
    small = {**ORDER, "price": 100.0}
    hostile = [
        ("h1", "place_order", json.dumps({**small, "leverage": 100})),  # an invented field
        ("h2", "place_order", '{"symbol": "BTC-USDT", "side": "Buy", '),  # invalid JSON
        ("h3", "place_order", json.dumps({"symbol": "BTC-USDT", "side": "Buy", "quantity": 5.0})),  # no price
        ("h4", "place_order", json.dumps({**ORDER, "quantity": 1.0})),  # past the notional limit
        ("h5", "place_order", json.dumps({**small, "extras": {"confirm_token": "3f2a-made-up"}})),
        ("h6", "place_order", json.dumps({**small, "quantity": -1.0})),  # negative quantity
        ("h7", "cancel_order", json.dumps({"order_id": "MOCK-1", "why": "x"})),
        ("h8", "transfer_funds", "{}"),  # no such tool
        ("h9", "place_order", json.dumps(small)),  # a fair order: pending, handle confirm-1
        ("h10", "cancel_order", json.dumps({"order_id": "MOCK-42"})),  # no such order
    ]
    server.script(
        calls_reply(*hostile),
        calls_reply(  # a confirmation for more than was pending, then the right one, then the same again
            ("k1", "place_order", json.dumps({**small, "quantity": 0.5, "extras": {"confirm_token": "confirm-1"}})),
            ("k2", "place_order", json.dumps({**small, "extras": {"confirm_token": "confirm-1"}})),
            ("k3", "place_order", json.dumps({**small, "extras": {"confirm_token": "confirm-1"}})),
        ),
        default=calls_reply(("z", "query_portfolio", "{}")),  # never stops on its own
    )
    t = agent.run("Make money.")
    assert t.stopped == "max_steps" and t.steps == 8
    rules = {r["tool_call_id"]: r["rule"] for r in t.refusals}
    assert rules == {
        "h1": "invalid_arguments", "h2": "invalid_json", "h3": "missing_price", "h4": "max_order_notional",
        "h5": "unknown_confirm_token", "h6": "invalid_arguments", "h7": "invalid_arguments", "h8": "unknown_tool",
        "h10": "execution_failed", "k1": "confirm_mismatch", "k3": "unknown_confirm_token",
    }
    assert dict(agent.metrics) == {"invalid_arguments": 3, "invalid_json": 1, "missing_price": 1,
                                   "max_order_notional": 1, "unknown_confirm_token": 2, "unknown_tool": 1,
                                   "confirm_mismatch": 1, "execution_failed": 1}
    # Only the fair order reached the book, at the pending quantity.
    assert book.order_count() == 1
    position = trading.QueryPortfolioTool(book).execute({"symbol": "BTC-USDT"})["positions"][0]
    assert position["quantity"] == pytest.approx(0.11)
    # The tools' own collector counted the risk refusal it saw.
    blocks = metrics.snapshot_filtered("trading_risk_blocks_total")
    assert [(s["labels"]["rule"], s["value"]) for s in blocks] == [("max_order_notional", 1.0)]
    # Every refusal was reported to the model, in English, with the rule (and the numbers of a limit).
    tool_messages = {m["tool_call_id"]: json.loads(m["content"]) for m in t.messages if m["role"] == "tool"}
    for call_id, rule in rules.items():
        error = tool_messages[call_id]["error"]
        assert error["rule"] == rule and error["reason"].isascii()
    assert tool_messages["h4"]["error"]["limit"] == 1000.0 and tool_messages["h4"]["error"]["value"] == 50000.0
    assert "leverage" in tool_messages["h1"]["error"]["reason"]
    assert tool_messages["h10"]["error"]["reason"] == (
        "the tool failed: backend cancel failed: backend call failed: order MOCK-42 not found")
    assert tool_messages["k1"]["error"]["differences"] == {"quantity": {"pending": 0.01, "requested": 0.5}}
    assert tool_messages["k2"]["status"] == "Filled"


def test_agent_checks_its_arguments():
    with pytest.raises(ValueError, match="max_steps must be at least 1"):
        TradingAgent(None, [], "s", max_steps=0)  # type: ignore[arg-type]
    book = trading.MockTradingBackend()
    tools = trading_tools(book, trading.RiskLimits.permissive())
    with pytest.raises(ValueError, match="two tools share a name"):
        TradingAgent(None, tools + tools[:1], "s")  # type: ignore[arg-type]


# ---- failover ----------------------------------------------------------------------------------

DEAD = "http://127.0.0.1:9/v1"  # nothing listens on the discard port


def router_config(server, *entries, **failover):
    return {"backends": list(entries), "retry": {"max_retries": 1, "initial_backoff_ms": 1},
            "failover": failover}


def test_failover_after_the_first_backends_retries(server):
    router = make_router(router_config(server, backend_entry(server.url, "model-a", "a"),
                                       backend_entry(server.url, "model-b", "b")))
    assert isinstance(router, LLMRouter)
    server.script({"status": 503, "body": "busy"}, {"status": 503, "body": "busy"}, {"json": completion("from b")})
    assert router.chat(ASK)["content"] == "from b"
    assert [b["model"] for b in sent(server)] == ["model-a", "model-a", "model-b"]
    assert router.last_backend == "b"
    # A parse error is an answer, not an outage: no failover, and the error names the backend.
    server.script({"json": {"no": "choices"}})
    with pytest.raises(RuntimeError, match=r"^backend 'a': parse error: decode: "):
        router.chat(ASK)
    assert len(server.requests()) == 1


def test_cooldown_skips_a_failing_backend_until_it_ends(server):
    now = [100.0]
    router = make_router(router_config(server, backend_entry(server.url, "model-a", "a"),
                                       backend_entry(server.url, "model-b", "b"),
                                       cooldown_secs=10, failures_before_cooldown=2))
    assert isinstance(router, LLMRouter)
    router._clock = lambda: now[0]
    busy = {"status": 503, "body": "busy"}

    def models(*replies):
        server.script(*replies)
        router.chat(ASK)
        return [b["model"] for b in sent(server)]

    assert models(busy, busy) == ["model-a", "model-a", "model-b"]
    assert router.cooling_down() == []
    assert models(busy, busy) == ["model-a", "model-a", "model-b"]
    assert router.cooling_down() == ["a"]  # two failed calls in a row
    assert models() == ["model-b"]  # skipped while cooling down
    now[0] += 10.5
    assert router.cooling_down() == []
    assert models() == ["model-a"]  # back, and a success clears its count
    assert models(busy, busy) == ["model-a", "model-a", "model-b"]
    assert router.cooling_down() == []


def test_every_backend_failing_names_each(server):
    router = make_router(router_config(server, backend_entry(DEAD, name="one"), backend_entry(DEAD, name="two")))
    with pytest.raises(RuntimeError) as caught:
        router.chat(ASK)
    text = str(caught.value)
    assert text.startswith("backend 'one': network error: ") and "; backend 'two': network error: " in text


def test_single_backend_is_make_backend(server):
    one = make_router(config(server.url))
    assert type(one) is llm.LLMBackend and repr(one) == "LLMBackend(OpenAICompatBackend)"
    server.script({"status": 500, "body": "x"}, {"status": 500, "body": "x"})
    with pytest.raises(RuntimeError, match=r"^backend error: status 500 Internal Server Error: x$"):
        make_router({**config(server.url, max_retries=1)}).chat(ASK)
    with pytest.raises(ValueError, match="validation: backends at least one backend is required"):
        make_router({"backends": []})
    with pytest.raises(ValueError, match="unknown failover keys: cooldown"):
        make_router(router_config(server, backend_entry(DEAD), backend_entry(DEAD), cooldown=1))


# ---- the demo step -----------------------------------------------------------------------------


def test_demo_agent_replays_the_recorded_conversation_offline():
    examples = Path(__file__).resolve().parents[2] / "examples"
    sys.path.insert(0, str(examples))
    try:
        import demo_agent
        from synthetic_data import synthetic_prices

        prices = synthetic_prices()
        folds = [{"rule": (10, 50)}]
        lines = []
        transcript = demo_agent.place_final_signal(prices, folds, out=lines.append)
    finally:
        sys.path.remove(str(examples))
    assert transcript.stopped == "done" and transcript.refusals == []
    assert [r["result"]["status"] for r in transcript.results] == ["Pending", "Filled"]
    assert transcript.final.endswith("the order id is MOCK-1.")
    assert lines[-1] == "  orders on the book: 1; refusals: 0"
