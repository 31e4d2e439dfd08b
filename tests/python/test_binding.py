"""The binding layer under stress: recursion, interpreter exit, interrupts from logging
handlers, error texts, re-entrant use and sub-interpreters."""
import logging
import subprocess
import sys
import textwrap

import pytest

from vesk_quant import _native

trading = _native.trading
rl = _native.rl
walk_forward = _native.walk_forward

BUY = {"symbol": "BTC-USDT", "side": "Buy", "quantity": 0.01}


def bars(n=3):
    return [
        {"timestamp": 1000 * i, "open": 100.0 + i, "high": 100.0 + i, "low": 100.0 + i, "close": 100.0 + i,
         "volume": 10.0}
        for i in range(n)
    ]


def run_python(code, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


# ---- containers that never end


def self_referential_list():
    a = []
    a.append(a)
    return a


def self_referential_dict():
    d = {}
    d["d"] = d
    return d


def deep_list():
    v = []
    for _ in range(10**5):
        v = [v]
    return v


def deep_dict():
    v = {}
    for _ in range(10**5):
        v = {"x": v}
    return v


NESTED = {
    "self-referential list": self_referential_list,
    "self-referential dict": self_referential_dict,
    "deep list": deep_list,
    "deep dict": deep_dict,
}


def tools():
    backend = trading.MockTradingBackend()
    return {
        "place": trading.PlaceOrderTool(backend, "dry_run", trading.RiskLimits()).execute,
        "cancel": trading.CancelOrderTool(backend, trading.RiskLimits()).execute,
        "replace": trading.ReplaceOrderTool(backend, trading.RiskLimits()).execute,
        "query": trading.QueryPortfolioTool(backend).execute,
    }


# Every entry point whose dict argument is converted to JSON: each must stop with RecursionError.
JSON_ENTRY_POINTS = {
    "place extras": lambda v: tools()["place"]({**BUY, "extras": {"x": v}}),
    "place top level": lambda v: tools()["place"]({**BUY, "symbol": v}),
    "cancel": lambda v: tools()["cancel"]({"order_id": "MOCK-1", "extras": v}),
    "replace": lambda v: tools()["replace"]({"order_id": "MOCK-1", "new_req": {**BUY, "extras": v}}),
    "query": lambda v: tools()["query"]({"symbol": v}),
    "walk-forward config": lambda v: walk_forward.WalkForwardRunner(
        {"train_size": 10, "test_size": 5, "step_size": 5, "window_type": "rolling", "extra": v}),
}

# Entry points that read a dict without recursing into it: a clean TypeError / ValueError.
FLAT_ENTRY_POINTS = {
    "env config": lambda v: rl.TradingEnv(config={"seed": v}, market_data=bars()),
    "env action_space": lambda v: rl.TradingEnv(action_space={"type": "discrete", "n_quantity_bins": v},
                                                market_data=bars()),
    "env market_data": lambda v: rl.TradingEnv(market_data=[v]),
    "env market_data field": lambda v: rl.TradingEnv(market_data=[{**bars(1)[0], "close": v}]),
    "aggregate folds": lambda v: walk_forward.py_aggregate_folds([{"test_return": v}]),
    "aggregate fold itself": lambda v: walk_forward.py_aggregate_folds([v]),
}


@pytest.mark.parametrize("shape", NESTED)
@pytest.mark.parametrize("entry", JSON_ENTRY_POINTS)
def test_endless_nesting_ends_in_recursion_error(entry, shape):
    value = NESTED[shape]()
    expected = RecursionError
    if entry == "walk-forward config" and shape.startswith("self"):
        expected = ValueError  # json.dumps: "Circular reference detected"
    with pytest.raises(expected):
        JSON_ENTRY_POINTS[entry](value)
    # Nothing is left pending: the next call works.
    assert tools()["place"](BUY)["status"] == "DryRun"


@pytest.mark.parametrize("shape", NESTED)
@pytest.mark.parametrize("entry", FLAT_ENTRY_POINTS)
def test_endless_nesting_is_refused_cleanly_where_nothing_recurses(entry, shape):
    with pytest.raises((TypeError, ValueError)):
        FLAT_ENTRY_POINTS[entry](NESTED[shape]())


def test_nesting_just_within_the_json_reader_limit_still_converts():
    v = "leaf"
    for _ in range(100):
        v = [v]
    assert tools()["place"]({**BUY, "extras": {"x": v}})["status"] == "DryRun"


# ---- interpreter exit while daemon threads are inside library calls

EXIT_SCRIPT = """
import logging, sys, threading
from vesk_quant import _native
t = _native.trading
if sys.argv[1] == "logging":
    class Count(logging.Handler):
        n = 0
        def emit(self, record):
            Count.n += len(self.format(record))
    logging.getLogger("vesk_quant").addHandler(Count())
    logging.getLogger("vesk_quant").setLevel(logging.DEBUG)
started = [threading.Event() for _ in range(4)]
def loop(event):
    tool = t.PlaceOrderTool(t.MockTradingBackend(), "dry_run", t.RiskLimits())
    while True:
        tool.execute({"symbol": "BTC-USDT", "side": "Buy", "quantity": 0.01})
        event.set()
for e in started:
    threading.Thread(target=loop, args=(e,), daemon=True).start()
for e in started:
    e.wait()
"""


@pytest.mark.parametrize("mode", ["plain", "logging"])
def test_interpreter_exit_with_daemon_threads_inside_calls(mode):
    codes = []
    for _ in range(20):
        run = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, mode], capture_output=True, text=True,
                             timeout=120)
        codes.append((run.returncode, run.stderr[-300:]))
    assert all(code == 0 for code, _ in codes), [c for c in codes if c[0] != 0][:3]


# ---- what a logging handler raises


class Raising(logging.Handler):
    def __init__(self, exception):
        super().__init__()
        self.exception = exception
        self.calls = 0

    def emit(self, record):
        self.calls += 1
        raise self.exception


@pytest.fixture
def trading_logger():
    logger = logging.getLogger("vesk_quant.trading")
    level = logger.level
    logger.setLevel(logging.INFO)
    handlers = []
    yield lambda h: (handlers.append(h), logger.addHandler(h))
    for h in handlers:
        logger.removeHandler(h)
    logger.setLevel(level)


@pytest.mark.parametrize("exception", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupt_from_a_handler_ends_the_trading_call(trading_logger, exception):
    handler = Raising(exception)
    trading_logger(handler)
    tool = trading.PlaceOrderTool(trading.MockTradingBackend(), "dry_run", trading.RiskLimits())
    with pytest.raises(type(exception)) as raised:
        tool.execute(BUY)
    assert raised.value is exception
    assert handler.calls == 1


def test_ordinary_handler_failure_stays_in_the_handler(trading_logger):
    handler = Raising(ValueError("handler bug"))
    trading_logger(handler)
    tool = trading.PlaceOrderTool(trading.MockTradingBackend(), "dry_run", trading.RiskLimits())
    assert tool.execute(BUY)["status"] == "DryRun"
    assert handler.calls == 1


# ---- error texts


def test_error_texts_keep_embedded_nuls():
    with pytest.raises(ValueError) as raised:
        rl.TradingEnv(market_data=bars(), reward="pnl\x00x")
    assert str(raised.value) == "unknown reward type: pnl\x00x"
    tool = trading.PlaceOrderTool(trading.MockTradingBackend(), "direct",
                                  trading.RiskLimits(allowed_symbols=["BTC-USDT"]))
    with pytest.raises(RuntimeError) as refused:
        tool.execute({**BUY, "symbol": "BTC-USDT\x00evil"})
    assert "'BTC-USDT\x00evil'" in str(refused.value)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: rl.TradingEnv(market_data=bars(), reward="\ud800"), "reward"),
        (lambda: trading.TradingMetrics().snapshot_filtered("a\udfffb"), "name"),
        (lambda: trading.RiskLimits(allowed_symbols=["BTC-USDT", "\ud800"]), "allowed_symbols"),
        (lambda: trading.PlaceOrderTool(trading.MockTradingBackend(), "direct", trading.RiskLimits()).execute(
            {"symbol": "BTC-USDT", "side": "Buy", "quantity": 0.01, "extras": {"note": "\ud800"}}), "args"),
        (lambda: trading.QueryPortfolioTool(trading.MockTradingBackend()).execute({"symbol": "\udc00"}), "args"),
    ],
)
def test_lone_surrogate_names_the_argument(call, name):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value).startswith(f"argument '{name}': ")
    assert "surrogates not allowed" in str(raised.value)
    assert isinstance(raised.value.__cause__, UnicodeEncodeError)


# ---- list arguments changed by their own items


def test_list_subclass_shrunk_by_an_item_hook_is_read_from_a_copy():
    class Shrinking(list):
        pass

    class Clears:
        def __init__(self, owner):
            self.owner = owner

        def __index__(self):
            self.owner.clear()
            # New ints take the memory of the ones just freed: stale reads see other values.
            self.junk = [x * 7 + 3 for x in range(10**12, 10**12 + 500)]
            return 1

    # Large ints: freed along with the cleared list, so a conversion that kept reading the list
    # in place would read released objects (AddressSanitizer reports it at once).
    big = [10**12 + i for i in range(2, 40)]
    idx = Shrinking()
    idx.extend([Clears(idx)] + big)
    expected = walk_forward.py_purge_overlapping_labels([1] + big, [], 0)
    assert walk_forward.py_purge_overlapping_labels(idx, [], 0) == expected
    assert idx == []


# ---- re-entrant use


def test_reading_during_an_exclusive_call_is_refused():
    env = rl.TradingEnv(market_data=bars(5), action_space={"type": "discrete", "n_quantity_bins": 2})
    env.reset()

    class ReadsEnv:
        def __index__(self):
            env.portfolio_value
            return 0

    class StepsEnv:
        def __index__(self):
            env.reset()
            return 0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        env.step(ReadsEnv())
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        env.step(StepsEnv())
    # The refused calls released their borrows: the environment is usable again.
    env.step(0)
    assert env.current_step == 1


# ---- internal failures


def test_internal_failure_is_a_base_exception_that_except_exception_does_not_catch():
    run = run_python("""
        import os
        os.environ["VESK_QUANT_TEST_HOOKS"] = "1"
        from vesk_quant import _native
        try:
            try:
                _native._test_internal_failure("invariant broken")
            except Exception:
                raise SystemExit("swallowed by except Exception")
        except BaseException as e:
            assert type(e).__name__ == "NativeInternalError", type(e)
            assert type(e).__bases__ == (BaseException,)
            assert str(e) == "invariant broken"
        print("ok")
    """)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "ok\n"


# ---- sub-interpreters


SUBINTERPRETER_LOGGING = """
try:
    import _interpreters
except ImportError:
    print("skip"); raise SystemExit
import logging
sub = _interpreters.create(_interpreters.new_config("legacy"))
failure = _interpreters.run_string(sub, '''
import logging
from vesk_quant import trading
logging.getLogger("vesk_quant.trading").setLevel(logging.INFO)
logging.getLogger("vesk_quant.trading").addHandler(logging.StreamHandler(open("/dev/null", "w")))
trading.PlaceOrderTool(trading.MockTradingBackend(), "dry_run", trading.RiskLimits()).execute(
    {"symbol": "BTC-USDT", "side": "Buy", "quantity": 0.01})
''')
assert failure is None, failure
_interpreters.destroy(sub)
import gc; gc.collect()
seen = []
class Keep(logging.Handler):
    def emit(self, record):
        seen.append((record.name, record.getMessage()))
logging.getLogger("vesk_quant.trading").setLevel(logging.INFO)
logging.getLogger("vesk_quant.trading").addHandler(Keep())
from vesk_quant import trading
for _ in range(3):
    trading.PlaceOrderTool(trading.MockTradingBackend(), "dry_run", trading.RiskLimits()).execute(
        {"symbol": "BTC-USDT", "side": "Buy", "quantity": 0.01})
assert seen == [("vesk_quant.trading", "[DRY-RUN] place_order would be sent")] * 3, seen
print("ok")
"""


def test_logging_after_a_subinterpreter_was_destroyed():
    run = run_python(SUBINTERPRETER_LOGGING)
    if run.stdout == "skip\n":
        pytest.skip("no _interpreters module")
    assert run.returncode == 0, run.stderr
    assert run.stdout == "ok\n"


KEYS_AFTER_SUBINTERPRETER = """
try:
    import _interpreters
except ImportError:
    print("skip"); raise SystemExit
sub = _interpreters.create(_interpreters.new_config("legacy"))
failure = _interpreters.run_string(sub, '''
from vesk_quant import trading, walk_forward
runner = walk_forward.WalkForwardRunner({"train_size": 10, "test_size": 5, "step_size": 5, "window_type": "rolling"})
assert runner.split(20)[0]["fold_id"] == 0
m = trading.TradingMetrics()
tool = trading.PlaceOrderTool(trading.MockTradingBackend(), "direct", trading.RiskLimits(), metrics=m)
tool.execute({"symbol": "BTC-USDT", "side": "Buy", "quantity": 0.01})
assert m.snapshot()
''')
assert failure is None, failure
_interpreters.destroy(sub)
import gc; gc.collect()
junk = [str(i) * 3 for i in range(100000)]  # reuse whatever the sub-interpreter released
from vesk_quant import trading, walk_forward
runner = walk_forward.WalkForwardRunner({"train_size": 10, "test_size": 5, "step_size": 5, "window_type": "rolling"})
folds = runner.split(20)
assert list(folds[0]) == ["fold_id", "train_start", "train_end", "validation_start", "validation_end",
                          "test_start", "test_end"], list(folds[0])
m = trading.TradingMetrics()
tool = trading.PlaceOrderTool(trading.MockTradingBackend(), "direct", trading.RiskLimits(), metrics=m)
tool.execute({"symbol": "BTC-USDT", "side": "Buy", "quantity": 0.01})
assert all(sorted(s) == ["kind", "labels", "name", "value"] for s in m.snapshot()), m.snapshot()
print("ok")
"""


def test_keys_first_made_in_a_destroyed_subinterpreter_are_not_reused():
    # Interned dict keys belong to the interpreter that made them; the main one must not be
    # handed the released keys of a sub-interpreter that used a class first.
    run = run_python(KEYS_AFTER_SUBINTERPRETER)
    if run.stdout == "skip\n":
        pytest.skip("no _interpreters module")
    assert run.returncode == 0, run.stderr
    assert run.stdout == "ok\n"


# ---- the three copies of the library in one process

def test_each_copy_of_the_library_reads_its_own_argument_names():
    # vesk_llm, vesk_rl and _native are one library loaded three times; each copy numbers its
    # interned names on its own, so a name one copy interned must never be read by another.
    run = run_python("""
        import vesk_llm
        vesk_llm.make_backend(config={"backends": [{"base_url": "http://127.0.0.1:9/v1", "api_key": "k",
                                                    "model": "m"}]})
        vesk_llm.LLMMessage(role="user", content="hi")
        import vesk_rl
        from vesk_quant import rl, trading, walk_forward
        bars = [{"timestamp": i, "open": 1.0, "high": 1.0, "low": 1.0, "close": 100.0 + i, "volume": 5.0}
                for i in range(5)]
        for module in (rl, vesk_rl):
            env = module.TradingEnv(config={"initial_capital": 1000.0}, market_data=bars, reward="pnl")
            assert env.reset()["timestamp"] == 0
        assert walk_forward.py_deflated_sharpe(observed_sharpe=1.5, n_trials=20, sharpe_std=0.8) > 0
        assert vesk_llm.trading.RiskLimits is trading.RiskLimits  # still the same class objects
        print("ok")
    """)
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stderr
