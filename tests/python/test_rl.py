"""The Python face of the RL trading environment: vesk_quant.rl.TradingEnv and vesk_rl."""

import collections.abc
import inspect
import math
import re
import warnings

import numpy as np
import pytest
import vesk_rl
from vesk_quant import _native

TradingEnv = _native.rl.TradingEnv
INFO_KEYS = ["portfolio_value", "trades_executed", "transaction_costs", "current_step", "done", "initial_capital"]
DISCRETE = {"type": "discrete", "n_quantity_bins": 2}


def bars(closes, volumes=None):
    volumes = volumes or [10.0 + i for i in range(len(closes))]
    return [
        {"timestamp": 1000 * i, "open": c, "high": c, "low": c, "close": c, "volume": v}
        for i, (c, v) in enumerate(zip(closes, volumes))
    ]


def env(closes=(100.0, 101.0, 102.0), **kwargs):
    return TradingEnv(market_data=bars(list(closes)), **kwargs)


def test_module_surface():
    assert vesk_rl.TradingEnv is TradingEnv
    assert vesk_rl.VERSION == _native.rl.VERSION == "0.1.1"
    assert not hasattr(_native.rl, "__version__")
    assert TradingEnv.__module__ == "builtins"
    assert str(inspect.signature(TradingEnv)) == (
        "(config=None, action_space=None, market_data=None, reward=None, observation=None)"
    )
    assert TradingEnv.step.__text_signature__ == "($self, action)"
    assert TradingEnv.reset.__doc__ == "重置环境，返回初始观测 dict"


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({}, ValueError, "market_data is required"),
        ({"market_data": []}, ValueError, "market data is empty"),
        ({"market_data": bars([1.0]), "reward": "SHARPE"}, ValueError, "unknown reward type: SHARPE"),
        ({"market_data": [{"timestamp": 0, "open": 1, "high": 1, "low": 1, "close": 1}]}, ValueError, "missing key: volume"),
        ({"market_data": [{"open": 1}]}, ValueError, "missing key: timestamp"),
        ({"market_data": bars([1.0]), "action_space": {"type": "discrete"}}, ValueError,
         "discrete action_space needs n_quantity_bins"),
        ({"market_data": [(0, 1, 1, 1, 1, 1)]}, TypeError, None),
        ({"market_data": tuple(bars([1.0]))}, TypeError, "market_data"),
        ({"market_data": bars([1.0]), "config": {"seed": None}}, TypeError, None),
        ({"market_data": bars([1.0]), "config": {"symbol": 5}}, TypeError, None),
        ({"market_data": bars([1.0]), "config": {"max_steps": -1}}, OverflowError, None),
        ({"market_data": bars([1.0]), "config": []}, TypeError, "config"),
        ({"market_data": bars([1.0]), "reward": 3}, TypeError, "reward"),
        ({"market_data": bars([1.0]), "config": {"initial_capital": math.nan}}, ValueError,
         "invalid config: initial_capital must be a finite number, got NaN"),
        ({"market_data": bars([1.0]), "config": {"transaction_cost": math.inf}}, ValueError,
         "invalid config: transaction_cost must be a finite number, got inf"),
        ({"market_data": bars([1.0]), "config": {"slippage": -math.inf}}, ValueError,
         "invalid config: slippage must be a finite number, got -inf"),
        ({"market_data": bars([math.nan, 1.0])}, ValueError,
         "invalid market data: close of the first bar must be a finite number greater than 0, got NaN"),
        ({"market_data": bars([0.0, 1.0])}, ValueError,
         "invalid market data: close of the first bar must be a finite number greater than 0, got 0"),
    ],
)
def test_construction_errors(kwargs, error, message):
    with pytest.raises(error) as raised:
        TradingEnv(**kwargs)
    if message is not None:
        assert message in str(raised.value)
    if error is ValueError:
        assert str(raised.value) == message


@pytest.mark.parametrize(
    ("low", "high", "shown"),
    [(1.0, -1.0, "min 1 and max -1"), (math.nan, 1.0, "min NaN and max 1"), (0.0, math.nan, "min 0 and max NaN")],
)
def test_unusable_continuous_bounds_are_refused(low, high, shown):
    with pytest.raises(ValueError) as raised:
        env(action_space={"min": low, "max": high})
    assert str(raised.value) == (
        f"invalid action_space: continuous action bounds must be numbers with min <= max, got {shown}"
    )


@pytest.mark.parametrize(
    ("space", "described"),
    [
        (None, {"type": "continuous", "shape": [1], "low": -1.0, "high": 1.0}),
        ({"type": "discrete", "n_quantity_bins": 3},
         {"type": "discrete", "n_actions": 7, "n_quantity_bins": 3, "direction": "both"}),
        ({"type": "discrete", "n_quantity_bins": 1, "direction": "long_only"},
         {"type": "discrete", "n_actions": 3, "n_quantity_bins": 1, "direction": "long_only"}),
        ({"type": "discrete", "n_quantity_bins": 1, "direction": 5},
         {"type": "discrete", "n_actions": 3, "n_quantity_bins": 1, "direction": "both"}),
        ({"type": "Discrete", "n_quantity_bins": 3}, {"type": "continuous", "shape": [1], "low": -1.0, "high": 1.0}),
        ({"min": "a", "max": 0.5}, {"type": "continuous", "shape": [1], "low": -1.0, "high": 0.5}),
        ({"type": 7, "min": 0, "max": 2}, {"type": "continuous", "shape": [1], "low": 0.0, "high": 2.0}),
    ],
)
def test_action_space_configuration(space, described):
    assert env(action_space=space).action_space == described


def test_fresh_environment_state():
    e = env(closes=[100.0] * 100, config={"initial_capital": 5000})
    assert e.current_step == 0
    assert e.done is False
    assert e.portfolio_value == 5000.0
    assert list(e.info) == INFO_KEYS
    assert e.info["initial_capital"] == 5000.0
    assert repr(e) == "TradingEnv(step=0, done=false, portfolio=5000.00)"
    default = env(closes=[100.0] * 100)
    assert default.render() == (
        "step=0/100 | value=$100000.00 | cash=$100000.00 | pos=0.0000 | trades=0 | cost=$0.00 | done=false"
    )
    assert default.close() is None


def test_episode_life_cycle():
    e = env()
    observation = e.reset()
    assert isinstance(observation, dict)
    assert list(observation) == ["features", "feature_names", "timestamp"]
    assert observation["feature_names"] == ["close_t0", "volume_t0"]
    first = e.step([0.0])
    assert isinstance(first, tuple) and len(first) == 5
    assert first[2] is False and first[3] is False
    second = e.step([0.0])
    assert second[2] is True
    assert e.done is True
    assert repr(e) == "TradingEnv(step=2, done=true, portfolio=100000.00)"
    with pytest.raises(StopIteration, match="^episode already done at step 2$"):
        e.step([0.0])
    e.reset()
    assert e.done is False and e.current_step == 0


def test_truncated_reports_the_step_budget():
    e = env(closes=[100.0] * 10, config={"max_steps": 2})
    assert e.step([0.0])[3] is False
    _, _, done, truncated, _ = e.step([0.0])
    assert done is True and truncated is True
    ran_out = env(closes=[100.0, 101.0])
    _, _, done, truncated, _ = ran_out.step([0.0])
    assert done is True and truncated is False


@pytest.mark.parametrize("action", ["1", 1.5, -1, None, {"a": 1}, [0.5, "x"], np.float64(0.5), np.zeros(1)])
def test_unconvertible_actions(action):
    with pytest.raises(TypeError, match=r"^action must be int \(discrete\) or list\[float\] \(continuous\)$"):
        env(action_space=DISCRETE).step(action)


class Weights(collections.abc.Sequence):
    def __init__(self, *values):
        self.values = values

    def __getitem__(self, i):
        return self.values[i]

    def __len__(self):
        return len(self.values)


def emptied_while_read(value, n=1000):
    """A list action whose items empty the list while they are converted."""
    action = []

    class Clears:
        def __float__(self):
            action.clear()
            return value

    action.extend(Clears() for _ in range(n))
    return action


@pytest.mark.parametrize(
    ("space", "action", "trades"),
    [
        (DISCRETE, True, 1),
        (DISCRETE, np.int64(1), 1),
        (DISCRETE, 0, 0),
        (None, [0.5], 1),
        (None, (0.5,), 1),
        (None, Weights(0.5), 1),
        (None, emptied_while_read(0.5), 1),
        (None, [1], 1),  # the full target fills, capped at the cash
        (None, b"\x00", 0),  # bytes are a sequence of numbers too
    ],
)
def test_accepted_actions(space, action, trades):
    e = env(action_space=space)
    e.step(action)
    assert e.info["trades_executed"] == trades


@pytest.mark.parametrize(
    ("space", "action", "message"),
    [
        (None, 2, "action conversion failed: Continuous action value 2 out of range [-1, 1]"),
        (DISCRETE, [0.3], "action conversion failed: Continuous action value 0.3 out of range [0, 5]"),
        (DISCRETE, 5, "action conversion failed: Invalid action index 5 for space of size 5"),
        (DISCRETE, 3, "action conversion failed: No position to sell: current position = 0"),
        (DISCRETE, b"1", "action conversion failed: Continuous action value 49 out of range [0, 5]"),
    ],
)
def test_refused_actions_change_nothing(space, action, message):
    e = env(action_space=space)
    with pytest.raises(ValueError) as raised:
        e.step(action)
    assert str(raised.value) == message
    assert e.current_step == 0


@pytest.mark.parametrize(
    ("closes", "message"),
    [
        ([100.0, 0.0, 102.0], "close of bar 1 must be a finite number greater than 0, got 0"),
        ([100.0, 101.0, -5.0], "close of bar 2 must be a finite number greater than 0, got -5"),
        ([100.0, math.nan, 102.0], "close of bar 1 must be a finite number greater than 0, got NaN"),
        ([100.0, 101.0, math.inf], "close of bar 2 must be a finite number greater than 0, got inf"),
    ],
)
def test_untradeable_bars_are_refused_at_construction(closes, message):
    with pytest.raises(ValueError) as raised:
        env(closes=closes)
    assert str(raised.value) == f"invalid market data: {message}"


def test_timestamps_must_not_run_backwards():
    data = bars([100.0, 101.0, 102.0])
    data[2]["timestamp"] = 500
    with pytest.raises(ValueError) as raised:
        TradingEnv(market_data=data)
    assert str(raised.value) == "invalid market data: timestamp of bar 2 (500) is below the previous bar's (1000)"
    data[2]["timestamp"] = 1000  # equal stamps are fine
    TradingEnv(market_data=data)


@pytest.mark.parametrize(
    ("config", "message"),
    [
        ({"transaction_cost": -0.01}, "invalid config: transaction_cost must not be negative, got -0.01"),
        ({"slippage": -0.5}, "invalid config: slippage must not be negative, got -0.5"),
    ],
)
def test_negative_costs_are_refused(config, message):
    with pytest.raises(ValueError) as raised:
        env(closes=[100.0] * 10, config=config)
    assert str(raised.value) == message


def test_full_buys_fill_capped_at_the_cash_and_report_it():
    e = env(closes=[100.0, 110.0, 120.0, 130.0])
    assert e.last_fill is None
    e.step([1.0])
    fill = e.last_fill
    assert list(fill) == ["requested", "quantity", "fill_price", "cost", "side", "filled"]
    assert fill["requested"] == 1000.0 and fill["side"] == "buy" and fill["filled"] is True
    assert fill["quantity"] == pytest.approx(100000 / (100.05 * 1.001))
    assert fill["fill_price"] == pytest.approx(100.05)
    assert fill["cost"] == pytest.approx(fill["quantity"] * 100.05 * 0.001)
    assert e.position == fill["quantity"]
    assert list(e.info) == INFO_KEYS  # the info dict keeps its six keys
    # -1.0 while long asks to sell more than is held: the position goes flat.
    e.step([-1.0])
    assert e.position == 0.0
    assert e.last_fill["side"] == "sell" and e.last_fill["quantity"] == fill["quantity"]
    assert e.last_fill["requested"] > fill["quantity"]
    e.step([0.0])
    assert e.last_fill is None  # a hold places no order


def test_top_discrete_bin_fills_on_a_fresh_account():
    e = env(closes=[100.0, 101.0, 102.0], action_space=DISCRETE)
    e.step(2)
    assert e.last_fill["filled"] and e.info["trades_executed"] == 1
    assert e.position == pytest.approx(100000 / (100.05 * 1.001))


def test_flat_episode_earns_nothing_under_sortino():
    e = env(closes=[100.0, 101.0, 99.0, 102.0, 98.0, 103.0], reward="sortino")
    assert [e.step([0.0])[1] for _ in range(5)] == [0.0] * 5


def test_fill_reward_and_render_after_a_trade():
    e = env(closes=[100.0, 110.0, 120.0])
    observation, reward, done, truncated, info = e.step([0.5])
    assert reward == pytest.approx(5000.0)
    assert info["trades_executed"] == 1
    assert info["transaction_costs"] == pytest.approx(50.025)
    cash = 100000 - 500 * 100.05 - 50.025
    assert e.render() == (
        f"step=1/3 | value=${cash + 500 * 110:.2f} | cash=${cash:.2f} | pos=500.0000 | trades=1 "
        f"| cost=${50.025:.2f} | done=false"
    )


def test_observation_carries_the_current_bar():
    e = env(closes=[100.0, 101.0, 102.0, 103.0], config={"max_steps": 10})
    assert e.reset()["features"][1] == 10.0
    for i in range(1, 4):
        observation = e.step([0.0])[0]
        assert observation["features"][1] == 10.0 + i
        assert observation["timestamp"] == 1000 * i


def test_zscored_close_is_fed_by_the_bars_reached():
    e = env(closes=[100.0, 101.0, 102.0, 103.0])
    assert e.reset()["features"][0] == 0.0
    assert e.step([0.0])[0]["features"][0] == pytest.approx(0.5 / math.sqrt(0.5))
    assert e.step([0.0])[0]["features"][0] == pytest.approx(1.0)
    assert e.reset()["features"][0] == 0.0  # reset forgets the statistics


def test_rewards_by_name():
    closes = [1000.0, 1004.0, 1020.0, 1030.0]
    # 50 units bought at the first close, then the close moves by 4.
    assert env(closes=closes, reward="pnl").step([0.5])[1] == pytest.approx(50 * 4)
    sharpe = env(closes=closes, reward="sharpe")
    rewards = [sharpe.step([1.0 if i == 0 else 0.5])[1] for i in range(3)]
    assert all(-10.0 <= r <= 10.0 for r in rewards)
    assert env(closes=closes, reward="sortino").step([0.0])[1] == 0.0


def test_step_results_are_fresh_objects():
    e = env(closes=[100.0] * 5)
    first = e.step([0.0])
    second = e.step([0.0])
    assert first[0] is not second[0] and first[0]["features"] is not second[0]["features"]
    assert first[4] is not second[4]
    first[0]["feature_names"].append("mine")
    assert e.step([0.0])[0]["feature_names"] == ["close_t0", "volume_t0"]


def test_observation_space_bounds_every_observation():
    closes = [100.0, 50.0, 200.0, 120.0]
    e = env(closes=closes, config={"max_steps": 10})
    box = e.observation_space
    assert box == {"shape": [2], "low": [-5.0, 10.0], "high": [5.0, 13.0], "dtype": "float64"}
    observations = [e.reset()] + [e.step([0.0])[0] for _ in range(3)]
    for observation in observations:
        for value, low, high in zip(observation["features"], box["low"], box["high"]):
            assert low <= value <= high


class SneakySequence(collections.abc.Sequence):
    def __init__(self, e):
        self.e = e

    def __getitem__(self, i):
        if i == 0:
            self.e.reset()
        raise IndexError

    def __len__(self):
        return 1


class SneakyIndex:
    def __init__(self, e):
        self.e = e

    def __index__(self):
        self.e.reset()
        return 0


@pytest.mark.parametrize("sneaky", [SneakySequence, SneakyIndex])
def test_reentrant_use_is_refused(sneaky):
    e = env()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        e.step(sneaky(e))


@pytest.mark.parametrize(
    ("kwargs", "listed"),
    [
        ({"config": {"intial_capital": 5.0}},
         "unknown key ignored: 'config.intial_capital' (did you mean 'initial_capital'?)"),
        ({"action_space": {"type": "discrete", "n_quantity_bins": 2, "directon": "long_only"}},
         "unknown key ignored: 'action_space.directon' (did you mean 'direction'?)"),
        ({"action_space": {"min": -1.0, "maxx": 2.0}},
         "unknown key ignored: 'action_space.maxx' (did you mean 'max'?)"),
        ({"config": {"seeds": 1}, "action_space": {"type": "discrete", "n_quantity_bins": 1, "bins": 3}},
         "unknown keys ignored: 'config.seeds' (did you mean 'seed'?), 'action_space.bins'"),
    ],
)
def test_misspelt_configuration_keys_warn_once_with_a_suggestion(kwargs, listed):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        env(**kwargs)
    assert [str(w.message) for w in caught] == [f"TradingEnv: {listed}"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=re.escape(listed)):
            env(**kwargs)


def test_listed_keys_and_extra_bar_fields_raise_no_warning():
    data = [{**bar, "vwap": 1.0} for bar in bars([100.0, 101.0])]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        TradingEnv(config={"initial_capital": 1.0, "seed": 3, "symbol": "X"}, market_data=data,
                   action_space={"type": "discrete", "n_quantity_bins": 2, "direction": "both"})
        TradingEnv(market_data=data, action_space={"type": "continuous", "min": -2, "max": 2})


@pytest.mark.parametrize(
    ("kwargs", "error", "path"),
    [
        ({"market_data": bars([1.0, 2.0, 3.0, 4.0])[:3] + [{**bars([1.0])[0], "close": "x"}]}, TypeError,
         "market_data[3].close"),
        ({"market_data": bars([1.0]) + [(0, 1, 1, 1, 1, 1)]}, TypeError, "market_data[1]"),
        ({"market_data": bars([1.0]) + [{**bars([1.0])[0], "timestamp": -1}]}, OverflowError, None),
        ({"market_data": bars([1.0]), "config": {"seed": None}}, TypeError, "config.seed"),
        ({"market_data": bars([1.0]), "action_space": {"type": "discrete", "n_quantity_bins": "2"}}, TypeError,
         "action_space.n_quantity_bins"),
    ],
)
def test_conversion_errors_name_the_path_of_the_bad_value(kwargs, error, path):
    with pytest.raises(error) as raised:
        TradingEnv(**kwargs)
    if path is not None:
        assert f"argument '{path}'" in str(raised.value)



def ramp(n):
    return [
        {"timestamp": 60000 * i, "open": 100.0 + i, "high": 101.0 + i, "low": 99.0 + i, "close": 100.5 + i,
         "volume": 10.0 + i % 3}
        for i in range(n)
    ]


def test_configured_observation_shape_names_and_order():
    observation = {
        "window": 3,
        "features": [
            {"name": "close", "source": {"type": "price", "field": "close"}},
            {"name": "range", "source": {"type": "derived"}, "normalizer": "noop", "clip": [-0.1, 0.1]},
            {"name": "dow", "source": {"type": "time", "kind": "day_of_week"}},
            {"name": "cash", "source": {"type": "portfolio", "field": "cash"}},
        ],
    }
    e = TradingEnv(market_data=ramp(10), observation=observation)
    assert e.observation_space["shape"] == [12]
    first = e.reset()
    assert first["features"] == [100.5, 0.1, 4.0, 100000.0]  # one bar so far
    e.step([0.0])
    obs = e.step([0.0])[0]
    assert obs["feature_names"] == [f"{n}_t{k}" for n in ("close", "range", "dow", "cash") for k in (2, 1, 0)]
    # Oldest first; the account is shown for the current bar only.
    assert obs["features"] == [100.5, 101.5, 102.5, 0.1, 0.1, 0.1, 4.0, 4.0, 4.0, 0.0, 0.0, 100000.0]


ROLLING_MEAN_3 = {"name": "ma3", "source": {"type": "rolling", "source": {"type": "price", "field": "close"},
                                            "window": 3, "aggregation": "mean"}}


def test_rolling_features_start_episodes_once_their_history_exists():
    # Window 2 over a 3-bar mean of the bars before each one: bar 4 is the first with all of it.
    e = TradingEnv(market_data=ramp(10), observation={"window": 2, "features": [ROLLING_MEAN_3]})
    assert e.first_start == 4 and e.current_step == 4
    first = e.reset()
    assert first["timestamp"] == 4 * 60000
    assert first["features"] == [101.5, 102.5]  # mean of closes 100.5..102.5, then 101.5..103.5
    assert e.step([0.0])[0]["features"] == [102.5, 103.5]
    with pytest.raises(ValueError, match="episode start 3 is before bar 4, the first with the 4 bars of history"):
        e.reset(start=3)
    assert e.reset(start=6)["features"] == [103.5, 104.5]
    with pytest.raises(ValueError, match="needs 4 bars of history before an episode's first bar, but there are only 4"):
        TradingEnv(market_data=ramp(4), observation={"window": 2, "features": [ROLLING_MEAN_3]})


def test_array_observations_are_the_padded_dict_observations():
    observation = {"window": 3, "features": [
        {"name": "close", "source": {"type": "price", "field": "close"}, "normalizer": "zscore"},
        {"name": "robust", "source": {"type": "volume"}, "normalizer": "robust"},
        {"name": "cash", "source": {"type": "portfolio", "field": "cash"}, "normalizer": "minmax"},
    ]}
    as_dicts = TradingEnv(market_data=ramp(8), observation=observation)
    as_arrays = TradingEnv(market_data=ramp(8), observation=observation)
    assert as_arrays.observation_size == 9

    def padded(obs):
        per_feature = np.array(obs["features"]).reshape(3, -1)
        return np.hstack([np.repeat(per_feature[:, :1], 3 - per_feature.shape[1], axis=1), per_feature]).ravel()

    first = as_arrays.reset_array()
    assert first.dtype == np.float64 and first.shape == (9,)
    np.testing.assert_array_equal(first, padded(as_dicts.reset()))
    for action in ([0.5], [0.0], [-1.0], [1.0], [0.2], [0.0], [0.3]):  # to the last bar
        obs, reward, done, truncated, _ = as_dicts.step(action)
        values, reward_a, done_a, truncated_a = as_arrays.step_array(action)
        np.testing.assert_array_equal(values, padded(obs))
        assert (reward_a, done_a, truncated_a) == (reward, done, truncated)
    assert done and as_arrays.portfolio_value == as_dicts.portfolio_value
    with pytest.raises(StopIteration):
        as_arrays.step_array([0.0])


@pytest.mark.parametrize(
    ("observation", "error", "message"),
    [
        ({"window": 2}, ValueError, "missing field `features`"),
        ({"features": []}, ValueError, "invalid observation: Feature count mismatch: expected 1, got 0"),
        ({"window": 0, "features": [{"name": "c", "source": {"type": "price", "field": "close"}}]}, ValueError,
         "invalid observation: Window size must be > 0, got 0"),
        ({"features": [{"name": "c", "source": {"type": "price", "field": "volume"}}]}, ValueError,
         "invalid observation: features[0].source: Feature 'volume' not found in feature set"),
        ({"features": [{"name": "c", "source": {"type": "price", "field": "close"}},
                       {"name": "c", "source": {"type": "volume"}}]}, ValueError,
         "invalid observation: Normalization failed: Duplicate feature name: c"),
        ({"features": [{"name": "c", "source": {"type": "price", "field": "close"}, "clip": [1.0]}]}, ValueError,
         "invalid observation: features[0].clip: expected [min, max], got 1 values"),
        ({"features": [{"name": "c", "source": {"type": "time", "kind": "minute_sin"}}]}, ValueError,
         "invalid observation: features[0].source.period: must be > 0 for a periodic time feature"),
        ({"features": [{"name": "c", "source": {"type": "price", "field": "close"}, "normalizer": "ZScore"}]},
         ValueError, "observation.features[0].normalizer"),
        ({"features": [{"name": "m", "source": {"type": "rolling", "source": {"type": "volume"}, "window": 0,
                                                "aggregation": "mean"}}]},
         ValueError, "invalid observation: features[0].source.window: must be > 0"),
        ({"features": [{"name": "m", "source": {"type": "rolling", "source": {"type": "price", "field": "vwap"},
                                                "window": 2, "aggregation": "mean"}}]},
         ValueError, "invalid observation: features[0].source.source: Feature 'vwap' not found in feature set"),
        ({"features": [{"name": "m", "source": {"type": "rolling", "source": {"type": "volume"}, "window": 2,
                                                "aggregation": "median"}}]},
         ValueError, "observation.features[0].source.aggregation: unknown variant `median`"),
        # A rolling aggregate reads one bar at a time: one of another is refused, not left to fail later.
        ({"features": [{"name": "m", "source": {"type": "rolling", "window": 2, "aggregation": "mean",
                                                "source": {"type": "rolling", "source": {"type": "volume"},
                                                           "window": 2, "aggregation": "mean"}}}]},
         TypeError, "observation.features[0].source.source.type': unknown variant `rolling`"),
        ({"features": [{"name": "c", "source": {"type": "candles"}}]}, TypeError, "observation.features[0].source.type"),
        ({"features": [{"name": "c"}]}, ValueError, "missing field `source`"),
        ({"features": "close"}, TypeError, "observation.features"),
        ([], TypeError, "observation"),
    ],
)
def test_observation_configuration_errors(observation, error, message):
    with pytest.raises(error) as raised:
        TradingEnv(market_data=ramp(3), observation=observation)
    assert message in str(raised.value)


def test_feature_presets():
    from vesk_quant import features

    preset = features.ohlcv(window=32)
    assert preset["window"] == 32
    assert [f["name"] for f in preset["features"]] == ["open", "high", "low", "close", "volume"]
    e = TradingEnv(market_data=ramp(50), observation=preset)
    assert e.observation_space["shape"] == [160]
    assert e.observation_space["low"][0] == -5.0 and e.observation_space["high"][0] == 5.0
    for _ in range(40):
        obs = e.step([0.0])[0]
    assert len(obs["features"]) == 160
    assert all(-5.0 <= v <= 5.0 for v in obs["features"])
    full = features.with_portfolio(features.ohlcv(window=4), fields=["position", "cash"])
    assert [f["name"] for f in full["features"]][-2:] == ["position", "cash"]
    account = TradingEnv(market_data=ramp(8), observation=full)
    assert account.reset()["features"][-1] == 0.0  # one value seen: no spread yet
    account.step([1.0])
    values = account.step([0.0])[0]["features"]
    assert values[-1] != 0.0 and all(-5.0 <= v <= 5.0 for v in values)
    with pytest.raises(ValueError, match="unknown portfolio field 'equity'"):
        features.with_portfolio(fields=["equity"])


@pytest.mark.parametrize("how", ["pickle", "deepcopy", "copy"])
def test_copies_continue_from_the_same_state(how):
    import copy
    import pickle

    duplicate = {"pickle": lambda e: pickle.loads(pickle.dumps(e)), "deepcopy": copy.deepcopy, "copy": copy.copy}[how]
    config = {"max_steps": 100, "transaction_cost": 0.002}
    e = TradingEnv(market_data=ramp(30), config=config, action_space=DISCRETE, reward="sharpe",
                   observation={"window": 4, "features": [{"name": "c", "source": {"type": "price", "field": "close"},
                                                           "normalizer": "zscore"}]})
    e.reset(start=3)
    for action in (2, 0, 3, 1, 0):
        e.step(action)
    config["max_steps"] = 1  # the caller's later changes do not reach the copy
    twin = duplicate(e)
    assert twin is not e
    assert twin.render() == e.render() and twin.info == e.info and twin.last_fill == e.last_fill
    for action in (4, 1, 0, 3):
        assert twin.step(action) == e.step(action)
    fresh = duplicate(TradingEnv(market_data=ramp(5)))  # never reset, never stepped
    assert fresh.info == TradingEnv(market_data=ramp(5)).info


def test_reset_at_a_start_and_episode_length():
    e = TradingEnv(market_data=ramp(20), config={"episode_length": 3})
    assert e.episode_length == 3 and e.num_bars == 20
    assert e.reset(start=5)["timestamp"] == 5 * 60000
    assert e.current_step == 5 and e.portfolio_value == 100000.0
    done = [e.step([0.0])[2:4] for _ in range(3)]
    assert done == [(False, False), (False, False), (True, True)]  # truncated by the length
    with pytest.raises(ValueError, match="episode start 20 is beyond the last bar 19"):
        e.reset(start=20)
    with pytest.raises(ValueError, match="episode_length must be > 0, got 0"):
        TradingEnv(market_data=ramp(5), config={"episode_length": 0})


def frame_of(records):
    pd = pytest.importorskip("pandas")
    return pd.DataFrame(records)


def run(env, actions):
    out = [env.reset()]
    for a in actions:
        out.append(env.step(a))
    return out


def test_a_dataframe_and_its_records_give_identical_episodes():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(3)
    prices = 100.0 * np.exp(np.cumsum(rng.normal(0, 0.01, size=40)))
    frame = pd.DataFrame({"timestamp": np.arange(40, dtype=np.int64) * 60_000, "open": prices, "high": prices * 1.01,
                          "low": prices * 0.99, "close": prices, "volume": rng.uniform(1, 2, size=40)})
    actions = rng.integers(0, 5, size=30).tolist()
    obs = {"window": 5, "features": [{"name": f, "source": {"type": "price", "field": f}, "normalizer": "zscore"}
                                     for f in ("open", "close")]}
    expected = run(TradingEnv(market_data=frame.to_dict("records"), action_space=DISCRETE, observation=obs), [])
    # Selling with nothing held fails the same way on both, so compare step by step.
    a = TradingEnv(market_data=frame.to_dict("records"), action_space=DISCRETE, observation=obs)
    b = TradingEnv(market_data=frame, action_space=DISCRETE, observation=obs)
    assert a.reset() == b.reset() == expected[0]
    for action in actions:
        try:
            left = a.step(action)
        except ValueError as refused:
            with pytest.raises(ValueError, match=re.escape(str(refused))):
                b.step(action)
            continue
        assert b.step(action) == left
    # A DatetimeIndex stands in for the timestamp column; NumPy forms read the same bars.
    indexed = frame.drop(columns="timestamp").set_index(pd.to_datetime(frame["timestamp"], unit="ms"))
    structured = np.rec.fromarrays([frame[c].to_numpy() for c in frame.columns], names=list(frame.columns))
    for data in (indexed, structured, frame.to_numpy(dtype=np.float64),
                 {c: frame[c].to_numpy() for c in frame.columns}):
        other = TradingEnv(market_data=data, action_space=DISCRETE, observation=obs)
        assert other.reset() == expected[0]
        assert other.step(2) == TradingEnv(market_data=frame, action_space=DISCRETE, observation=obs).step(2)


@pytest.mark.parametrize(
    ("change", "error", "message"),
    [
        (lambda f: f.drop(columns="volume"), ValueError, "missing key: volume"),
        (lambda f: f.drop(columns="timestamp"), ValueError, "missing key: timestamp"),
        (lambda f: f.assign(close=["a"] * len(f)), TypeError, "column 'close' must be numeric"),
        (lambda f: f.assign(close=[100.0, 0.0, 101.0]), ValueError,
         "close of bar 1 must be a finite number greater than 0, got 0"),
        (lambda f: f.assign(timestamp=[-1, 0, 1]), OverflowError, "negative timestamp"),
        (lambda f: f.to_numpy()[:, :5], ValueError, "a 2-D array needs 6 columns"),
        (lambda f: "bars", TypeError, "market_data"),
    ],
)
def test_column_data_errors(change, error, message):
    frame = frame_of(bars([100.0, 101.0, 102.0]))
    with pytest.raises(error, match=re.escape(message)):
        TradingEnv(market_data=change(frame))
