"""vesk_quant.gym.TradingGymEnv under real Gymnasium."""

import math
import subprocess
import sys
import warnings

import gymnasium
import numpy as np
import pytest
from gymnasium.utils.env_checker import check_env
from vesk_quant.gym import ENV_ID, TradingGymEnv

BARS = [
    {
        "timestamp": 60000 * i,
        "open": 100 + math.sin(i),
        "high": 101 + math.sin(i),
        "low": 99 + math.sin(i),
        "close": 100 + math.sin(i / 3) * 5,
        "volume": 10.0 + i % 7,
    }
    for i in range(60)
]
SPACES = {
    "continuous": None,
    "discrete": {"type": "discrete", "n_quantity_bins": 2},
}


@pytest.fixture(params=sorted(SPACES))
def space(request):
    return SPACES[request.param]


@pytest.mark.parametrize("made", [False, True], ids=["direct", "gymnasium.make"])
@pytest.mark.parametrize("render_mode", [None, "ansi"])
def test_passes_the_environment_checker_without_warnings(space, made, render_mode):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if made:
            env = gymnasium.make(ENV_ID, market_data=BARS, action_space=space, render_mode=render_mode)
        else:
            env = TradingGymEnv(market_data=BARS, action_space=space, render_mode=render_mode)
        check_env(env)


@pytest.mark.parametrize(
    ("space", "expected"),
    [
        (None, gymnasium.spaces.Box(-1.0, 1.0, (1,), np.float32)),
        ({"min": 0.0, "max": 0.5}, gymnasium.spaces.Box(0.0, 0.5, (1,), np.float32)),
        ({"type": "discrete", "n_quantity_bins": 3}, gymnasium.spaces.Discrete(7)),
    ],
)
def test_action_space_matches_the_configuration(space, expected):
    assert TradingGymEnv(market_data=BARS, action_space=space).action_space == expected


def test_observations_are_fresh_arrays_inside_honest_bounds(space):
    env = TradingGymEnv(market_data=BARS, action_space=space, config={"max_steps": 10_000})
    box = env.observation_space
    assert box.dtype == np.float64 and box.shape == (2,)
    assert np.all(np.isfinite(box.low)) and np.all(np.isfinite(box.high))
    assert box.low.tolist() == [-5.0, 10.0] and box.high.tolist() == [5.0, 16.0]
    env.action_space.seed(7)
    observation, info = env.reset(seed=7)
    seen = [observation]
    terminated = truncated = False
    while not (terminated or truncated):
        observation, reward, terminated, truncated, info = env.step(env.action_space.sample())
        assert type(reward) is float and type(terminated) is bool and type(truncated) is bool
        assert all(math.isfinite(v) for v in info.values() if isinstance(v, float))
        seen.append(observation)
    assert terminated and not truncated  # the data ran out, not the step budget
    for observation in seen:
        assert observation.dtype == np.float64 and observation.shape == (2,)
        assert observation in box
    assert len({id(o) for o in seen}) == len(seen)
    assert any(o[0] != 0.0 for o in seen)  # the z-scored close carries information


def test_constant_features_still_get_a_box_of_positive_width():
    flat = [dict(bar, volume=3.0) for bar in BARS]
    box = TradingGymEnv(market_data=flat).observation_space
    assert box.low[1] == 3.0 and box.high[1] > 3.0


def test_step_budget_truncates():
    env = TradingGymEnv(market_data=BARS, config={"max_steps": 3})
    env.reset()
    results = [env.step(np.zeros(1, dtype=np.float32))[2:4] for _ in range(3)]
    assert results == [(False, False), (False, False), (False, True)]


def test_step_before_reset_and_after_the_end_needs_a_reset():
    env = TradingGymEnv(market_data=BARS[:2])
    with pytest.raises(gymnasium.error.ResetNeeded):
        env.step(np.zeros(1, dtype=np.float32))
    env.reset()
    assert env.step(np.zeros(1, dtype=np.float32))[2] is True
    with pytest.raises(gymnasium.error.ResetNeeded):
        env.step(np.zeros(1, dtype=np.float32))


def test_sampled_sells_without_a_position_hold():
    env = TradingGymEnv(market_data=BARS, action_space=SPACES["discrete"])
    env.reset()
    _, _, _, _, info = env.step(np.int64(4))
    assert info["trades_executed"] == 0
    env.step(np.int64(1))
    _, _, _, _, info = env.step(np.int64(4))
    assert info["trades_executed"] == 2 and env.native.position == pytest.approx(0.0, abs=1e-9)


def test_seeded_resets_repeat_the_episode(space):
    def run(seed):
        env = TradingGymEnv(market_data=BARS, action_space=space)
        env.action_space.seed(seed)
        observations = [env.reset(seed=seed)[0]]
        rewards = []
        for _ in range(20):
            observation, reward, *_ = env.step(env.action_space.sample())
            observations.append(observation)
            rewards.append(reward)
        return np.array(observations), rewards

    first, second = run(3), run(3)
    assert np.array_equal(first[0], second[0]) and first[1] == second[1]


def test_render_modes():
    assert TradingGymEnv.metadata["render_modes"] == ["ansi"] and TradingGymEnv.metadata["render_fps"] > 0
    env = TradingGymEnv(market_data=BARS, render_mode="ansi")
    env.reset()
    assert env.render().startswith("step=0/60 | value=$100000.00")
    with pytest.raises(ValueError, match="render_mode"):
        TradingGymEnv(market_data=BARS, render_mode="human")


def test_native_errors_pass_through():
    with pytest.raises(ValueError, match="^market_data is required$"):
        TradingGymEnv()
    with pytest.raises(ValueError, match="^market_data is required$"):
        gymnasium.make(ENV_ID)


def test_vesk_quant_imports_without_gymnasium():
    blocked = "import sys; sys.modules['gymnasium'] = None; import vesk_quant; print(vesk_quant.rl.VERSION)"
    out = subprocess.run([sys.executable, "-c", blocked], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "0.1.1"


@pytest.mark.parametrize(
    ("action", "error"),
    [(999, ValueError), (5, ValueError), (-1, ValueError), (10**30, ValueError), (4.7, ValueError),
     (math.inf, ValueError), (2.0, ValueError), ("4", TypeError), (None, TypeError), ([1], TypeError)],
)
def test_discrete_actions_outside_the_space_are_refused(action, error):
    env = TradingGymEnv(market_data=BARS, action_space=SPACES["discrete"])
    env.reset(seed=0)
    with pytest.raises(error) as raised:
        env.step(action)
    assert repr(action) in str(raised.value) and "Discrete(5)" in str(raised.value)
    assert env.native.current_step == 0


@pytest.mark.parametrize(
    ("action", "error"),
    [([1.5], ValueError), ([math.nan], ValueError), ([0.1, 0.2], ValueError), (["a"], TypeError), (None, TypeError)],
)
def test_continuous_actions_outside_the_space_are_refused(action, error):
    env = TradingGymEnv(market_data=BARS)
    env.reset(seed=0)
    with pytest.raises(error) as raised:
        env.step(action)
    assert repr(action) in str(raised.value)
    assert env.native.current_step == 0


def test_actions_inside_the_space_are_accepted():
    discrete = TradingGymEnv(market_data=BARS, action_space=SPACES["discrete"])
    discrete.reset(seed=0)
    for action in (np.int64(1), np.array(0), 4, True):
        discrete.step(action)
    continuous = TradingGymEnv(market_data=BARS)
    continuous.reset(seed=0)
    for action in (np.array([0.5], dtype=np.float32), np.array([-1.0]), [1.0], (0.0,), 0.25):
        continuous.step(action)


def test_info_carries_the_last_fill():
    env = TradingGymEnv(market_data=BARS, action_space=SPACES["discrete"])
    env.reset(seed=0)
    info = env.step(2)[4]  # the top buy bin fills, capped at the cash
    assert info["last_fill"]["filled"] and info["last_fill"]["side"] == "buy"
    assert info["last_fill"]["quantity"] < info["last_fill"]["requested"]
    assert "last_fill" not in env.step(0)[4]  # no order placed


def test_sync_vector_env_batches_infos_with_and_without_a_fill():
    from gymnasium.vector import SyncVectorEnv

    vector = SyncVectorEnv([lambda: TradingGymEnv(market_data=BARS, action_space=SPACES["discrete"])] * 2)
    vector.reset(seed=0)
    info = vector.step(np.array([2, 0]))[4]  # the first buys, the second holds
    assert info["_last_fill"].tolist() == [True, False]
    assert info["last_fill"]["filled"][0] and info["last_fill"]["side"][0] == "buy"


def test_configured_window_passes_the_checker_with_a_fixed_shape(space):
    from vesk_quant import features

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        env = TradingGymEnv(market_data=BARS, action_space=space, observation=features.ohlcv(window=32))
        check_env(env)
    assert env.observation_space.shape == (160,)
    observation, _ = env.reset(seed=1)
    assert observation.shape == (160,) and observation in env.observation_space
    # Before 32 bars exist, each feature's oldest value fills the slots before it.
    assert np.all(observation.reshape(5, 32) == observation.reshape(5, 32)[:, :1])
    for _ in range(40):
        observation = env.step(env.action_space.sample())[0]
        assert observation.shape == (160,) and observation in env.observation_space


def test_observation_with_the_account_passes_the_checker():
    from vesk_quant import features

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        env = gymnasium.make(ENV_ID, market_data=BARS, observation=features.with_portfolio(features.ohlcv(window=8)))
        check_env(env.unwrapped)
    assert env.observation_space.shape == (64,)


def test_rolling_features_pass_the_checker_and_start_where_their_history_exists():
    from vesk_quant import features

    observation = features.ohlcv(window=4)
    observation["features"].append(features.rolling("close", window=5, aggregation="std"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        env = TradingGymEnv(market_data=BARS, observation=observation, config={"episode_length": 10})
        check_env(env)
    assert env.observation_space.shape == (24,)
    for seed in range(6):
        env.reset(seed=seed)
        assert 8 <= env.native.current_step <= 60 - 1 - 10  # window 4 of 5-bar aggregates needs 8 bars before
    whole = TradingGymEnv(market_data=BARS, observation=observation)
    whole.reset(seed=0)
    assert whole.native.current_step == 8


def test_action_masks_follow_the_account():
    env = TradingGymEnv(market_data=BARS, action_space=SPACES["discrete"])
    _, info = env.reset(seed=0)
    assert env.action_masks().dtype == np.bool_ and env.action_masks().shape == (5,)
    assert env.action_masks().tolist() == [True, True, True, False, False]  # nothing to sell
    assert info["action_mask"].tolist() == env.action_masks().tolist()
    info = env.step(2)[4]  # everything spent
    assert env.action_masks().tolist() == [True, False, False, True, True]
    assert info["action_mask"].tolist() == [True, False, False, True, True]
    continuous = TradingGymEnv(market_data=BARS)
    continuous.reset(seed=0)
    assert continuous.action_masks().tolist() == [True]


def test_random_starts_are_reproducible_from_the_seed():
    bars = BARS * 1  # 60 bars
    env = TradingGymEnv(market_data=bars, config={"episode_length": 10})
    starts = {}
    for seed in range(8):
        first, _ = env.reset(seed=seed)
        starts[seed] = env.native.current_step
        again, _ = env.reset(seed=seed)
        assert env.native.current_step == starts[seed] and np.array_equal(first, again)
        assert 0 <= starts[seed] <= 60 - 1 - 10
    assert len(set(starts.values())) > 1
    env.reset(seed=3)
    steps = 0
    truncated = terminated = False
    while not (terminated or truncated):
        _, _, terminated, truncated, _ = env.step(env.action_space.sample())
        steps += 1
    assert steps == 10 and truncated and not terminated
    no_length = TradingGymEnv(market_data=bars)
    no_length.reset(seed=5)
    assert no_length.native.current_step == 0


def test_gym_env_pickles_mid_episode():
    import pickle

    env = TradingGymEnv(market_data=BARS, action_space=SPACES["discrete"], config={"episode_length": 20})
    env.reset(seed=11)
    for action in (2, 0, 4):
        env.step(action)
    twin = pickle.loads(pickle.dumps(env))
    for action in (1, 3, 0):
        a, b = env.step(action), twin.step(action)
        assert np.array_equal(a[0], b[0]) and a[1:4] == b[1:4]
    twin.reset(seed=2)
    env.reset(seed=2)
    assert twin.native.current_step == env.native.current_step
