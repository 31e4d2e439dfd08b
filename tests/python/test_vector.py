"""vesk_quant.gym.TradingVecEnv against gymnasium.vector.SyncVectorEnv over TradingGymEnv."""

import math
import sys
import threading
import time

import gymnasium
import numpy as np
import pytest
from gymnasium.utils.env_checker import check_env
from gymnasium.vector import AutoresetMode, SyncVectorEnv
from gymnasium.wrappers.vector import RecordEpisodeStatistics
from vesk_quant import features
from vesk_quant.gym import TradingGymEnv, TradingVecEnv


def bars(n, seed):
    return [
        {
            "timestamp": 60_000 * i,
            "open": 100 + seed,
            "high": 102 + seed,
            "low": 98 + seed,
            "close": 100 + seed + 5 * math.sin(0.4 * i + seed),
            "volume": 10.0 + (i + seed) % 7,
        }
        for i in range(n)
    ]


DISCRETE = {"type": "discrete", "n_quantity_bins": 2}
CONTINUOUS = {"min": -1.0, "max": 1.0}


def env_kwargs(space, random_starts):
    """Five environments that differ in bars, costs, step budgets and episode lengths, so that
    episodes end at different steps, by the data (terminated) and by the budget (truncated)."""
    out = []
    for i in range(5):
        config = {"max_steps": 4 + i if i % 2 else 1000, "transaction_cost": 0.001 * i, "slippage": 0.0002 * i}
        if random_starts and i in (2, 4):
            config["episode_length"] = 3 + i
        out.append({"market_data": bars(6 + 3 * i, i), "action_space": space, "config": config})
    return out


class FillAlwaysADict(gymnasium.Wrapper):
    """TradingGymEnv leaves last_fill out when the step placed no order; a zero fill in its place
    lets the batched peer's values line up with ours, which are zero where not placed."""

    def _info(self, info):
        if "last_fill" not in info:
            info["last_fill"] = {"requested": 0.0, "quantity": 0.0, "fill_price": 0.0, "cost": 0.0, "side": "none", "filled": False}
        return info

    def reset(self, **kwargs):
        observation, info = self.env.reset(**kwargs)
        return observation, self._info(info)

    def step(self, action):
        *result, info = self.env.step(action)
        return (*result, self._info(info))


def sync_peer(kwargs, mode):
    return SyncVectorEnv([lambda kw=kw: FillAlwaysADict(TradingGymEnv(**kw)) for kw in kwargs], autoreset_mode=mode, observation_mode="different")


SIDES = {"buy": 1, "sell": -1, "none": 0}


def assert_infos_agree(ours, theirs):
    for key in ("portfolio_value", "trades_executed", "transaction_costs", "current_step", "done", "initial_capital"):
        np.testing.assert_array_equal(ours[key], theirs[key], err_msg=key)
        assert ours["_" + key].all()
    np.testing.assert_array_equal(ours["action_mask"], theirs["action_mask"])
    fill, peer_fill = ours["last_fill"], theirs["last_fill"]
    placed = peer_fill["side"] != "none"
    np.testing.assert_array_equal(ours["_last_fill"], placed)
    for key in ("requested", "quantity", "fill_price", "cost", "filled"):
        np.testing.assert_array_equal(fill[key], peer_fill[key], err_msg=key)
    np.testing.assert_array_equal(fill["side"], [SIDES[s] for s in peer_fill["side"]])


@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP], ids=["next_step", "same_step"])
@pytest.mark.parametrize("space", [DISCRETE, CONTINUOUS], ids=["discrete", "continuous"])
@pytest.mark.parametrize("random_starts", [False, True], ids=["first_bar", "random_starts"])
def test_agrees_with_sync_vector_env_element_by_element(mode, space, random_starts):
    kwargs = env_kwargs(space, random_starts)
    ours = TradingVecEnv(kwargs, autoreset_mode=mode)
    peer = sync_peer(kwargs, mode)
    assert ours.metadata["autoreset_mode"] == peer.metadata["autoreset_mode"] == mode
    assert ours.single_action_space == peer.single_action_space
    assert ours.action_space == peer.action_space

    observation, info = ours.reset(seed=11)
    peer_observation, peer_info = peer.reset(seed=11)
    np.testing.assert_array_equal(observation, peer_observation)
    assert_infos_agree(info, peer_info)
    ours.action_space.seed(3)
    seen = {"terminated": 0, "truncated": 0, "reset steps": 0, "steps after a reset": 0}
    resetting = after_reset = np.zeros(ours.num_envs, dtype=bool)
    for _ in range(40):
        actions = ours.action_space.sample()
        observation, reward, terminated, truncated, info = ours.step(actions)
        peer_observation, peer_reward, peer_terminated, peer_truncated, peer_info = peer.step(actions)
        np.testing.assert_array_equal(observation, peer_observation)
        np.testing.assert_array_equal(reward, peer_reward)
        np.testing.assert_array_equal(terminated, peer_terminated)
        np.testing.assert_array_equal(truncated, peer_truncated)
        assert_infos_agree(info, peer_info)
        ended = terminated | truncated
        seen["terminated"] += int(terminated.sum())
        seen["truncated"] += int(truncated.sum())
        if mode is AutoresetMode.SAME_STEP:
            assert ("final_obs" in info) == ended.any() == ("final_obs" in peer_info)
            for i in np.flatnonzero(ended):
                assert info["_final_obs"][i] and peer_info["_final_obs"][i]
                np.testing.assert_array_equal(info["final_obs"][i], peer_info["final_obs"][i])
                for key in ("portfolio_value", "trades_executed", "current_step", "done"):
                    assert info["final_info"][key][i] == peer_info["final_info"][key][i]
        else:
            assert "final_obs" not in info
            # The step after an episode's end resets it: reward 0, both flags false.
            assert (reward[resetting] == 0).all() and not ended[resetting].any()
            seen["reset steps"] += int(resetting.sum())
            seen["steps after a reset"] += int(after_reset.sum())
            resetting, after_reset = ended, resetting
    assert seen["terminated"] and seen["truncated"]
    if mode is AutoresetMode.NEXT_STEP:
        assert seen["reset steps"] and seen["steps after a reset"]


def test_autoreset_terminal_reset_and_following_steps():
    data = bars(3, 0)  # two steps to the end of the data
    kwargs = [{"market_data": data, "action_space": DISCRETE}]
    hold = np.array([0])

    envs = TradingVecEnv(kwargs)
    first, _ = envs.reset()
    first = first.copy()
    _, reward, terminated, _, info = envs.step(hold)
    assert not terminated[0] and info["current_step"][0] == 1
    last, _, terminated, truncated, info = envs.step(hold)
    last = last.copy()
    assert terminated[0] and not truncated[0] and info["done"][0]
    observation, reward, terminated, truncated, info = envs.step(np.array([1]))  # the reset step: its action is ignored
    np.testing.assert_array_equal(observation[0], first[0])
    assert reward[0] == 0.0 and not terminated[0] and not truncated[0]
    assert info["current_step"][0] == 0 and info["trades_executed"][0] == 0 and not info["_last_fill"][0]
    _, _, terminated, _, info = envs.step(np.array([1]))  # and the episode runs again
    assert info["current_step"][0] == 1 and info["trades_executed"][0] == 1 and not terminated[0]

    same = TradingVecEnv(kwargs, autoreset_mode="SameStep")
    same.reset()
    same.step(hold)
    observation, reward, terminated, truncated, info = same.step(hold)
    assert terminated[0] and not truncated[0]
    np.testing.assert_array_equal(observation[0], first[0])
    np.testing.assert_array_equal(info["final_obs"][0], last[0])
    assert info["_final_obs"][0] and info["final_info"]["current_step"][0] == 2 and info["final_info"]["done"][0]
    assert info["current_step"][0] == 0 and not info["done"][0]
    _, reward, terminated, _, info = same.step(hold)  # a normal step from the new episode
    assert info["current_step"][0] == 1 and not terminated[0] and "final_obs" not in info


def test_autoreset_disabled_needs_a_masked_reset():
    envs = TradingVecEnv([{"market_data": bars(2, 0)}, {"market_data": bars(9, 1)}], autoreset_mode=AutoresetMode.DISABLED)
    envs.reset()
    _, _, terminated, _, _ = envs.step(np.zeros((2, 1)))
    assert terminated.tolist() == [True, False]
    with pytest.raises(ValueError, match=r"environments \[0\] ended their episodes"):
        envs.step(np.zeros((2, 1)))
    _, info = envs.reset(options={"reset_mask": np.array([True, False])})
    assert info["current_step"].tolist() == [0, 1]
    _, _, _, _, info = envs.step(np.zeros((2, 1)))
    assert info["current_step"].tolist() == [1, 2]


def test_each_sub_environment_passes_the_environment_checker():
    for kwargs in env_kwargs(DISCRETE, random_starts=True):
        check_env(TradingGymEnv(**kwargs))


def test_observations_stay_inside_the_batched_space_and_gymnasium_wrappers_work():
    envs = RecordEpisodeStatistics(TradingVecEnv(env_kwargs(DISCRETE, random_starts=True)))
    observation, _ = envs.reset(seed=0)
    assert observation in envs.observation_space
    envs.action_space.seed(0)
    finished = []
    for _ in range(30):
        observation, _, terminated, truncated, info = envs.step(envs.action_space.sample())
        assert observation in envs.observation_space
        if "episode" in info:
            finished.extend(info["episode"]["l"][info["_episode"]].tolist())
    assert finished and all(length > 0 for length in finished)


def test_returned_arrays_are_the_documented_ones():
    envs = TradingVecEnv(market_data=[bars(30, 0), bars(30, 1)])
    observation, info = envs.reset()
    step = envs.step(np.full((2, 1), 0.5))
    assert step[0] is observation  # one array, overwritten by every call
    kept = observation.copy()
    again = envs.step(np.full((2, 1), -0.5))
    assert all(a is b for a, b in zip(step[:4], again[:4], strict=True))
    assert not np.array_equal(kept, observation)
    assert observation.dtype == np.float64 and observation.shape == (2, 2) and observation.flags.c_contiguous
    assert again[1].dtype == np.float64 and again[2].dtype == np.bool_ and again[3].dtype == np.bool_
    assert again[4] is not step[4] and again[4]["portfolio_value"] is step[4]["portfolio_value"]
    # The arrays never move: they cannot be resized, and the reset flags cannot be written.
    with pytest.raises(ValueError):
        observation.resize((1000, 2), refcheck=False)
    with pytest.raises(ValueError):
        envs.native.needs_reset[0] = True

    copying = TradingVecEnv(market_data=[bars(30, 0), bars(30, 1)], copy=True)
    first, _ = copying.reset()
    second, *_, info = copying.step(np.full((2, 1), 0.5))
    kept = second.copy()
    third, *_, later = copying.step(np.full((2, 1), -0.5))
    assert first is not second and second is not third
    assert info["portfolio_value"] is not later["portfolio_value"]
    assert not np.array_equal(second, third)
    np.testing.assert_array_equal(second, kept)  # unchanged by the later step


def test_seeds_repeat_the_random_starts():
    kwargs = [{"market_data": bars(200, i), "config": {"episode_length": 5, "max_steps": 10_000}} for i in range(3)]

    def starts(envs, **reset):
        _, info = envs.reset(**reset)
        out = [info["current_step"].tolist()]
        for _ in range(12):
            *_, info = envs.step(np.zeros((3, 1)))
            out.append(info["current_step"].tolist())
        return out

    a, b = TradingVecEnv(kwargs), TradingVecEnv(kwargs)
    assert starts(a, seed=4) == starts(b, seed=4)
    assert starts(a, seed=[4, 5, 6]) == starts(b, seed=4)
    assert starts(a, seed=4) != starts(b, seed=9)
    # A configured seed serves an environment never seeded by reset.
    seeded = [{**kw, "config": {**kw["config"], "seed": 21 + i}} for i, kw in enumerate(kwargs)]
    assert starts(TradingVecEnv(seeded)) == starts(TradingVecEnv(seeded)) == starts(TradingVecEnv(kwargs), seed=21)


def test_results_do_not_depend_on_the_thread_count():
    kwargs = [{"market_data": bars(40 + i % 13, i), "action_space": DISCRETE, "config": {"max_steps": 5 + i % 7}} for i in range(96)]
    runs = []
    for threads in (1, 3):
        envs = TradingVecEnv(kwargs, num_threads=threads, copy=True)
        assert envs.native.num_threads == threads
        rng = np.random.default_rng(5)
        trace = [envs.reset(seed=1)[0]]
        for _ in range(60):
            observation, reward, terminated, truncated, info = envs.step(rng.integers(0, 5, size=96))
            trace += [observation, reward, terminated, truncated, info["portfolio_value"]]
        runs.append(trace)
    for ours, theirs in zip(*runs, strict=True):
        np.testing.assert_array_equal(ours, theirs)


def test_another_python_thread_runs_while_a_large_batch_steps():
    kwargs = [{"market_data": bars(400, i % 5), "observation": features.ohlcv(window=64)} for i in range(512)]
    envs = TradingVecEnv(kwargs, num_threads=2)
    envs.reset()
    actions = np.zeros((512, 1))
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.0002)  # lets go of the lock on its own

    interval = sys.getswitchinterval()
    sys.setswitchinterval(30.0)  # the stepping thread is never asked to let go: it must do so itself
    counter = threading.Thread(target=count)
    try:
        counter.start()
        time.sleep(0.01)
        before = ticks
        deadline = time.perf_counter() + 0.3
        steps = 0
        while time.perf_counter() < deadline:
            envs.step(actions)
            steps += 1
        during = ticks - before
    finally:
        stop.set()
        counter.join()
        sys.setswitchinterval(interval)
    assert steps > 0 and during >= 20, (steps, during)


@pytest.mark.parametrize(
    ("build", "error", "message"),
    [
        (lambda: TradingVecEnv(), ValueError, r"give envs \(a list of keyword dicts\) or market_data"),
        (lambda: TradingVecEnv([{"market_data": bars(5, 0)}], market_data=[bars(5, 0)]), ValueError, "not both"),
        (lambda: TradingVecEnv([]), ValueError, "needs at least one environment"),
        (lambda: TradingVecEnv([bars(5, 0)[0], 3]), TypeError, r"envs\[1\] must be a dict"),
        (lambda: TradingVecEnv([{"market_data": bars(5, 0)}, {"market_data": [{"timestamp": 0, "open": 1, "high": 1, "low": 1, "close": 1}]}]),
         ValueError, "^environment 1: missing key: volume$"),
        (lambda: TradingVecEnv([{"market_data": bars(5, 0)}, {"market_data": bars(5, 0), "colour": 1}]),
         TypeError, "^environment 1: .*colour"),
        (lambda: TradingVecEnv([{"market_data": bars(5, 0)}, {"market_data": bars(5, 0), "action_space": DISCRETE}]),
         ValueError, "environment 1 acts in a discrete with 2 quantity bins action space, environment 0 in a continuous"),
        (lambda: TradingVecEnv(market_data=[bars(5, 0), bars(5, 1)], num_threads=0), ValueError, "num_threads must be at least 1"),
    ],
)
def test_construction_errors_name_the_environment(build, error, message):
    with pytest.raises(error, match=message):
        build()


def test_bad_actions_are_refused_before_any_environment_moves():
    envs = TradingVecEnv(market_data=[bars(20, 0), bars(20, 1)], action_space=DISCRETE)
    with pytest.raises(gymnasium.error.ResetNeeded):
        envs.step(np.zeros(2, dtype=np.int64))
    envs.reset()
    cases = [
        (np.array([0, 5]), ValueError, r"action 5 of environment 1 is not in Discrete\(5\)"),
        (np.array([-1, 0]), ValueError, r"action -1 of environment 0 is not in Discrete\(5\)"),
        (np.array([0.0, 1.0]), TypeError, "discrete actions must be integers"),
        (np.array([0, 1, 2]), ValueError, r"actions must have shape \(2,\)"),
    ]
    for actions, error, message in cases:
        with pytest.raises(error, match=message):
            envs.step(actions)
    _, _, _, _, info = envs.step(np.array([1, 0], dtype=np.int32))
    assert info["current_step"].tolist() == [1, 1]  # nothing moved before

    continuous = TradingVecEnv(market_data=[bars(20, 0), bars(20, 1)])
    continuous.reset()
    for actions, message in [(np.array([[0.5], [np.nan]]), "action value NaN of environment 1"),
                             (np.array([[2.0], [0.0]], dtype=np.float32), r"action value 2 of environment 0 is not in \[-1, 1\]"),
                             (np.zeros(2), r"actions must have shape \(2, 1\)")]:
        with pytest.raises(ValueError, match=message):
            continuous.step(actions)
