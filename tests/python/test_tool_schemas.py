"""Tools that describe themselves (name, description, JSON Schema), JSON-text arguments, and
structured risk refusals."""
import json
import pickle

import jsonschema
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vesk_quant import trading
from vesk_quant.agent import openai_tools, schema_errors
from vesk_quant.errors import RiskRejected

BUY = {"symbol": "BTC-USDT", "side": "Buy", "quantity": 0.01, "price": 100.0}


def all_tools(mode="direct", risk=None):
    backend = trading.MockTradingBackend()
    risk = risk or trading.RiskLimits.permissive()
    return backend, [
        trading.PlaceOrderTool(backend, mode, risk),
        trading.CancelOrderTool(backend, risk),
        trading.ReplaceOrderTool(backend, risk),
        trading.QueryPortfolioTool(backend),
    ]


# ---- the schemas ---------------------------------------------------------------------------


def test_names_descriptions_and_schemas_are_valid_json_schema():
    _, tools = all_tools()
    assert [t.name for t in tools] == ["place_order", "cancel_order", "replace_order", "query_portfolio"]
    for tool in tools:
        schema = tool.parameters_schema()
        assert schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
        jsonschema.Draft202012Validator.check_schema(schema)
        assert tool.description.isascii() and len(tool.description) > 20
        assert schema["type"] == "object" and schema["additionalProperties"] is False


def test_place_order_schema_follows_the_decoder():
    _, (place, _, replace, query) = all_tools()
    schema = place.parameters_schema()
    assert schema["required"] == ["symbol", "side", "quantity"]
    props = schema["properties"]
    assert list(props) == sorted(
        ["symbol", "side", "quantity", "order_type", "price", "stop_loss", "take_profit", "time_in_force", "extras"]
    )
    assert props["side"] == {"type": "string", "enum": ["Buy", "Sell"]}
    assert props["order_type"]["enum"] == ["Limit", "Market"]
    assert props["time_in_force"]["enum"] == ["GTC", "IOC", "FOK"]
    assert props["quantity"] == {"type": "number", "exclusiveMinimum": 0}
    assert props["price"] == {"anyOf": [{"type": "number", "exclusiveMinimum": 0}, {"type": "null"}]}
    assert props["stop_loss"] == {"anyOf": [{"type": "number"}, {"type": "null"}]}
    assert props["extras"] == {}
    # The replace request nests the same order schema.
    new_req = replace.parameters_schema()["properties"]["new_req"]
    assert {k: v for k, v in schema.items() if k != "$schema"} == new_req
    assert query.parameters_schema()["properties"] == {"symbol": {"anyOf": [{"type": "string"}, {"type": "null"}]}}


def test_openai_tools_is_the_request_tools_array():
    _, tools = all_tools()
    offered = openai_tools(tools)
    assert [o["type"] for o in offered] == ["function"] * 4
    first = offered[0]["function"]
    assert first["name"] == "place_order" and first["description"] == tools[0].description
    assert "$schema" not in first["parameters"] and first["parameters"]["required"] == ["symbol", "side", "quantity"]


def test_execute_json_takes_the_text_a_model_sends():
    backend, (place, cancel, _, query) = all_tools()
    ack = place.execute_json(json.dumps(BUY))
    assert ack["order_id"] == "MOCK-1" and ack["status"] == "Filled"
    assert cancel.execute_json('{"order_id": "MOCK-1"}')["status"] == "Cancelled"
    assert query.execute_json('{"symbol": "ETH-USDT"}')["positions"] == []
    with pytest.raises(ValueError, match=r"^invalid place_order args: "):
        place.execute_json('{"symbol": "BTC-USDT", ')
    with pytest.raises(ValueError, match=r"^invalid place_order args: missing field `side`"):
        place.execute_json('{"symbol": "BTC-USDT", "quantity": 1}')
    with pytest.raises(TypeError):
        place.execute_json(BUY)
    # A dict still goes through execute, and a str given to execute is still refused there.
    with pytest.raises(ValueError, match="expected struct PlaceOrderArgs"):
        place.execute(json.dumps(BUY))
    assert backend.order_count() == 1


# ---- every argument set valid under the schema runs; every invalid one is a ValueError -----

FINITE = st.floats(allow_nan=False, allow_infinity=False, width=64)
JSON = st.recursive(st.none() | st.booleans() | FINITE | st.integers(-(2**63), 2**64 - 1) | st.text(),
                    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(), inner, max_size=3),
                    max_leaves=8)


# Instances of the tools' schemas. (hypothesis-jsonschema would do this, but its object strategy
# no longer runs on current Hypothesis releases.) Each drawn value is checked against the schema
# with jsonschema, so the generator cannot drift from what it claims to produce.
def from_schema(schema):
    if schema == {}:
        return JSON
    if "anyOf" in schema:
        return st.one_of([from_schema(s) for s in schema["anyOf"]])
    if "enum" in schema:
        return st.sampled_from(schema["enum"])
    kind = schema["type"]
    if kind == "null":
        return st.none()
    if kind == "string":
        return st.text()
    if kind == "number":
        floor = schema.get("exclusiveMinimum")
        if floor is None:
            return FINITE | st.integers(-(2**63), 2**64 - 1)
        return st.floats(min_value=floor, exclude_min=True, allow_infinity=False) | st.integers(floor + 1, 2**63)
    assert kind == "object", schema
    properties = schema["properties"]
    required = schema.get("required", [])
    optional = [k for k in properties if k not in required]

    @st.composite
    def objects(draw):
        keys = required + draw(st.lists(st.sampled_from(optional), unique=True)) if optional else list(required)
        value = {k: draw(from_schema(properties[k])) for k in keys}
        jsonschema.validate(value, schema)
        return value

    return objects()
SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@SETTINGS
@given(data=st.data())
def test_valid_arguments_run_or_fail_only_as_documented(data):
    for mode in ("dry_run", "direct", "two_phase"):
        backend, tools = all_tools(mode, trading.RiskLimits(max_order_notional=1e6, max_position_abs=100.0))
        for tool in tools:
            schema = tool.parameters_schema()
            args = data.draw(from_schema(schema), label=tool.name)
            assert not schema_errors(schema, args)
            try:
                tool.execute_json(json.dumps(args))
            except RiskRejected:
                pass  # a limit refused
            except RuntimeError as e:
                # The order may name no known order, or a side or symbol the stored one lacks.
                assert str(e).startswith(("backend cancel failed: ", "backend replace failed: ", "未找到待确认订单: "))


ORDER_MUTATIONS = [
    lambda a: {k: v for k, v in a.items() if k != "symbol"},
    lambda a: {k: v for k, v in a.items() if k != "side"},
    lambda a: {k: v for k, v in a.items() if k != "quantity"},
    lambda a: {**a, "side": "buy"},
    lambda a: {**a, "side": 1},
    lambda a: {**a, "order_type": "limit"},
    lambda a: {**a, "time_in_force": "DAY"},
    lambda a: {**a, "quantity": 0},
    lambda a: {**a, "quantity": -1.5},
    lambda a: {**a, "quantity": "1"},
    lambda a: {**a, "price": 0.0},
    lambda a: {**a, "price": -2},
    lambda a: {**a, "price": True},
    lambda a: {**a, "stop_loss": "x"},
    lambda a: {**a, "symbol": 7},
    lambda a: [a],
]


@SETTINGS
@given(data=st.data(), mutation=st.sampled_from(ORDER_MUTATIONS))
def test_invalid_arguments_raise_value_error(data, mutation):
    backend, (place, _, replace, _) = all_tools("direct")
    order_schema = place.parameters_schema()
    order = data.draw(from_schema(order_schema))
    bad = mutation(order)
    assert not jsonschema.Draft202012Validator(order_schema).is_valid(bad)
    assert schema_errors(order_schema, bad)
    with pytest.raises(ValueError):
        place.execute_json(json.dumps(bad))
    replace_args = {"order_id": "MOCK-1", "new_req": bad}
    assert schema_errors(replace.parameters_schema(), replace_args)
    with pytest.raises(ValueError):
        replace.execute_json(json.dumps(replace_args))
    assert backend.order_count() == 0


@SETTINGS
@given(value=st.recursive(
    st.none() | st.booleans() | FINITE | st.integers(-10, 10) | st.sampled_from(["Buy", "Sell", "GTC", "x", ""]),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(
        st.sampled_from(["symbol", "side", "quantity", "price", "order_type", "extras", "zzz"]), inner, max_size=5),
    max_leaves=12))
def test_schema_errors_agrees_with_jsonschema(value):
    _, (place, _, replace, query) = all_tools()
    for tool in (place, replace, query):
        schema = tool.parameters_schema()
        assert (not schema_errors(schema, value)) == jsonschema.Draft202012Validator(schema).is_valid(value)


# ---- RiskRejected ----------------------------------------------------------------------------

RISK_CASES = [
    # limits, tool, args, message, rule, limit, value
    (dict(allowed_symbols=["BTC-USDT"]), "place", {**BUY, "symbol": "ETH-USDT"},
     "风控拒绝: symbol 'ETH-USDT' 不在白名单 [\"BTC-USDT\"] 中", "allowed_symbols", ["BTC-USDT"], "ETH-USDT"),
    (dict(max_order_notional=1000), "place", {**BUY, "quantity": 0.1, "price": 20000.0},
     "风控拒绝: 单笔金额 2000.00 超过限额 1000.00", "max_order_notional", 1000.0, 2000.0),
    (dict(max_position_abs=0.15), "place", {**BUY, "quantity": 0.1},
     "风控拒绝: 下单后持仓 0.2000 超过限额 0.1500", "max_position_abs", 0.15, 0.2),
    (dict(max_daily_orders=0), "place", BUY,
     "风控拒绝: 单日订单数 1 已超过限额 0", "max_daily_orders", 0, 1),
    (dict(max_daily_cancels=0), "cancel", {"order_id": "MOCK-1"},
     "risk check failed: 风控拒绝: 单日订单数 1 已超过限额 0", "max_daily_cancels", 0, 1),
    (dict(max_order_notional=10), "replace", {"order_id": "MOCK-1", "new_req": {**BUY, "quantity": 1.0}},
     "risk check failed: 风控拒绝: 单笔金额 100.00 超过限额 10.00", "max_order_notional", 10.0, 100.0),
]


@pytest.mark.parametrize("limits, tool, args, message, rule, limit, value", RISK_CASES)
def test_risk_refusals_are_risk_rejected(limits, tool, args, message, rule, limit, value):
    backend = trading.MockTradingBackend()
    risk = trading.RiskLimits(**limits)
    made = {
        "place": lambda: trading.PlaceOrderTool(backend, "direct", risk),
        "cancel": lambda: trading.CancelOrderTool(backend, risk),
        "replace": lambda: trading.ReplaceOrderTool(backend, risk),
    }[tool]()
    with pytest.raises(RuntimeError) as caught:  # existing handlers still catch it
        made.execute(args)
    error = caught.value
    assert type(error) is RiskRejected
    assert str(error) == message  # the message is unchanged
    assert (error.rule, error.limit, error.value) == (rule, pytest.approx(limit) if isinstance(limit, float) else limit,
                                                      pytest.approx(value) if isinstance(value, float) else value)
    assert rule in error.reason or "allowed symbols" in error.reason
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy), copy.rule, copy.limit, copy.value) == (
        RiskRejected, message, error.rule, error.limit, error.value)


def test_other_failures_stay_plain_runtime_errors():
    backend, (_, cancel, _, _) = all_tools()
    with pytest.raises(RuntimeError) as caught:
        cancel.execute({"order_id": "MOCK-9"})
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == "backend cancel failed: 后端调用失败: order MOCK-9 not found"
