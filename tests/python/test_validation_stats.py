"""Textbook PSR / DSR / MinTRL, purging by label end, CPCV, PBO, NumPy in and out, splitters."""
import itertools
import math

import numpy as np
import pytest
from scipy import stats

from vesk_quant import distributed
from vesk_quant import walk_forward as wf

EULER_GAMMA = 0.5772156649015329


# --- Independent implementations: the published formulas with NumPy and SciPy ---

def ref_stats(returns):
    r = np.asarray(returns, dtype=float)
    return (r.mean() / r.std(ddof=1), r.size, stats.skew(r), stats.kurtosis(r, fisher=False))


def ref_psr(sharpe, n_obs, skew, kurt, benchmark):
    denom = math.sqrt(1 - skew * sharpe + (kurt - 1) / 4 * sharpe ** 2)
    return stats.norm.cdf((sharpe - benchmark) * math.sqrt(n_obs - 1) / denom)


def ref_expected_max(n_trials, trials_std):
    if n_trials == 1:
        return 0.0
    return trials_std * ((1 - EULER_GAMMA) * stats.norm.ppf(1 - 1 / n_trials)
                         + EULER_GAMMA * stats.norm.ppf(1 - 1 / (n_trials * math.e)))


def ref_min_trl(sharpe, skew, kurt, benchmark, confidence):
    return 1 + (1 - skew * sharpe + (kurt - 1) / 4 * sharpe ** 2) * (stats.norm.ppf(confidence) / (sharpe - benchmark)) ** 2


def test_published_deflated_sharpe_example():
    # Five years of daily returns with an annualised Sharpe ratio of 2.5, chosen among 100 trials
    # whose annualised Sharpe ratios have variance 1/2; skewness -3, kurtosis 10. The published
    # answer: an expected maximum of 0.1132 per day (1.7894 a year) and a DSR of 0.9004.
    trials_std = math.sqrt(0.5 / 250)
    assert wf.py_expected_max_sharpe(100, trials_std) == pytest.approx(0.1132, abs=5e-5)
    assert wf.py_expected_max_sharpe(100, trials_std) * math.sqrt(250) == pytest.approx(1.7894, abs=5e-4)
    dsr = wf.py_deflated_sharpe_ratio(sharpe=2.5 / math.sqrt(250), n_obs=1250, skew=-3.0, kurtosis=10.0,
                                      n_trials=100, trials_std=trials_std)
    assert dsr == pytest.approx(0.9004, abs=5e-5)


def test_expected_max_is_zero_for_one_trial_and_follows_the_units():
    assert wf.py_expected_max_sharpe(1, 0.7) == 0.0
    assert wf.py_expected_max_sharpe(50, 0.0) == 0.0
    # The expected maximum is in the units of the trials' Sharpe ratios.
    assert wf.py_expected_max_sharpe(10, 0.5) == pytest.approx(10 * wf.py_expected_max_sharpe(10, 0.05))
    # Returns in percent or as fractions give the same answer.
    r = np.random.default_rng(5).normal(0.0005, 0.01, 756)
    assert wf.py_deflated_sharpe_ratio(100 * r, n_trials=20, trials_std=0.02) == pytest.approx(
        wf.py_deflated_sharpe_ratio(r, n_trials=20, trials_std=0.02))
    # More observations of the same Sharpe ratio give more confidence.
    few = wf.py_deflated_sharpe_ratio(sharpe=0.08, n_obs=250, n_trials=20, trials_std=0.02)
    many = wf.py_deflated_sharpe_ratio(sharpe=0.08, n_obs=2500, n_trials=20, trials_std=0.02)
    assert few < many


@pytest.mark.parametrize("seed", range(4))
def test_statistics_match_an_independent_implementation(seed):
    rng = np.random.default_rng(seed)
    returns = rng.standard_t(5, size=300 + 200 * seed) * 0.01 + 0.0008 * seed
    sharpe, n, skew, kurt = ref_stats(returns)
    for benchmark in (0.0, 0.02, -0.05):
        expected = ref_psr(sharpe, n, skew, kurt, benchmark)
        assert wf.py_probabilistic_sharpe(returns, benchmark=benchmark) == pytest.approx(expected, rel=1e-9, abs=1e-12)
        assert wf.py_probabilistic_sharpe(returns.tolist(), benchmark=benchmark) == pytest.approx(expected, rel=1e-9, abs=1e-12)
        assert wf.py_probabilistic_sharpe(sharpe=sharpe, n_obs=n, skew=skew, kurtosis=kurt,
                                          benchmark=benchmark) == pytest.approx(expected, rel=1e-9, abs=1e-12)
    for n_trials, spread in [(1, 0.1), (2, 0.1), (10, 0.03), (1000, 0.2), (10**6, 0.01)]:
        assert wf.py_expected_max_sharpe(n_trials, spread) == pytest.approx(ref_expected_max(n_trials, spread), rel=1e-12)
        expected = ref_psr(sharpe, n, skew, kurt, ref_expected_max(n_trials, spread))
        assert wf.py_deflated_sharpe_ratio(returns, n_trials=n_trials, trials_std=spread) == pytest.approx(
            expected, rel=1e-9, abs=1e-12)
        assert wf.py_deflated_sharpe_ratio(returns, n_trials, spread) == pytest.approx(expected, rel=1e-9, abs=1e-12)
    for benchmark, confidence in [(0.0, 0.95), (-0.02, 0.99), (sharpe / 2, 0.9)]:
        if sharpe > benchmark:
            assert wf.py_min_track_record_length(returns, benchmark=benchmark, confidence=confidence) == pytest.approx(
                ref_min_trl(sharpe, skew, kurt, benchmark, confidence), rel=1e-9)
    assert wf.py_min_track_record_length(sharpe=0.01, benchmark=0.02) == math.inf


def simulated_dsr_rate(rng, runs, true_annual_sharpe, n_strategies=50, n_obs=1260):
    """Share of runs whose best strategy (by Sharpe ratio) has a DSR above 0.95."""
    hits = 0
    for _ in range(runs // 50):
        r = rng.standard_normal((50, n_strategies, n_obs))
        r[:, 0, :] += true_annual_sharpe / math.sqrt(252)
        sharpe = r.mean(axis=2) / r.std(axis=2, ddof=1)
        best = sharpe.argmax(axis=1)
        spread = sharpe.std(axis=1, ddof=1)
        for k in range(50):
            hits += wf.py_deflated_sharpe_ratio(r[k, best[k]], n_trials=n_strategies, trials_std=spread[k]) > 0.95
    return hits / runs


def test_calibration_under_the_null_and_power_against_a_real_edge():
    rng = np.random.default_rng(20140501)
    assert simulated_dsr_rate(rng, 400, 0.0) <= 0.05 + 0.02
    assert simulated_dsr_rate(rng, 200, 3.0) > 0.90


@pytest.mark.parametrize("call, message", [
    (lambda: wf.py_probabilistic_sharpe(), "give returns, or sharpe"),
    (lambda: wf.py_probabilistic_sharpe([0.1, 0.2], sharpe=1.0), "not both"),
    (lambda: wf.py_probabilistic_sharpe([0.1, 0.2], skew=1.0), "not both"),
    (lambda: wf.py_probabilistic_sharpe(sharpe=0.1), "n_obs is needed"),
    (lambda: wf.py_probabilistic_sharpe(sharpe=0.1, n_obs=1), r"n_obs \(1\) must be >= 2"),
    (lambda: wf.py_probabilistic_sharpe(sharpe=0.1, n_obs=10, kurtosis=0.0), r"kurtosis \(0\) must be >= 1"),
    (lambda: wf.py_probabilistic_sharpe(sharpe=math.nan, n_obs=10), r"sharpe \(NaN\) must be finite"),
    (lambda: wf.py_probabilistic_sharpe([0.01]), "at least 2 returns"),
    (lambda: wf.py_probabilistic_sharpe([0.01, 0.01, 0.01]), "do not vary"),
    (lambda: wf.py_probabilistic_sharpe([0.01, math.inf]), r"returns\[1\] \(inf\) must be finite"),
    (lambda: wf.py_expected_max_sharpe(0, 1.0), "n_trials must be >= 1"),
    (lambda: wf.py_deflated_sharpe_ratio([0.1, 0.2, 0.4]), "n_trials is needed"),
    (lambda: wf.py_deflated_sharpe_ratio([0.1, 0.2, 0.4], 3), "trials_std is needed"),
    (lambda: wf.py_expected_max_sharpe(3, -1.0), r"trials_std \(-1\) must be finite and >= 0"),
    (lambda: wf.py_min_track_record_length(sharpe=0.1, confidence=1.0), r"confidence \(1\) must be in \(0, 1\)"),
])
def test_statistics_refuse_bad_input_by_name(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_existing_deflated_sharpe_keeps_its_behaviour():
    # The fold aggregation's own statistic is unchanged beside the textbook one.
    assert wf.py_deflated_sharpe(1.0, 0, 0.5) == 0.0
    assert wf.py_deflated_sharpe(1.5, 1, 1.0) == wf.py_deflated_sharpe(1.5, 2, 1.0)


# --- Purging by label end, on both sides of a test block ---

def test_purge_by_label_end_on_both_sides_with_embargo():
    train = list(range(0, 40)) + list(range(60, 100))
    test = list(range(40, 60))
    # Horizon 5: labels of 35..39 reach the test block; test labels reach 64, embargo 3 more.
    kept = wf.py_purge_by_label_end(train, [test], 5, 3)
    assert kept == list(range(0, 35)) + list(range(68, 100))
    assert wf.py_purge_by_label_end(train, [test], 0, 0) == train
    # Per-sample label ends: only sample 30's label reaches the block; the block's own labels end
    # at 70, so 60..70 go, then the embargo of 2 takes 71 and 72.
    ends = np.arange(100)
    ends[30] = 45
    ends[50] = 70
    kept = wf.py_purge_by_label_end(np.array(train), [np.array(test)], ends, 2, as_numpy=True)
    assert isinstance(kept, np.ndarray) and kept.dtype == np.int64
    assert kept.tolist() == [i for i in range(40) if i != 30] + list(range(73, 100))
    # Order and duplicates of the kept training indices stay.
    assert wf.py_purge_by_label_end([90, 5, 5, 41], [[40, 41]], 1) == [90, 5, 5]
    # Several blocks, one empty.
    assert wf.py_purge_by_label_end(range(20), [[5], [], [12, 13]], 1, 1) == [0, 1, 2, 3, 8, 9, 10, 16, 17, 18, 19]


def ref_purge_by_label_end(train, blocks, ends, embargo):
    """Drop a training sample whose label interval [i, end(i)] meets a block's span
    [min(block), max(end(t) for t in block) + embargo]."""
    zones = [(min(b), max(ends[t] for t in b) + embargo) for b in blocks if len(b)]
    return [i for i in train if not any(i <= hi and ends[i] >= lo for lo, hi in zones)]


@pytest.mark.parametrize("seed", range(20))
def test_purge_by_label_end_matches_its_definition_on_random_input(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(5, 80))
    ends = np.arange(n) + rng.integers(0, 6, n)
    ends = np.minimum(ends, n + 3)
    blocks = []
    for _ in range(int(rng.integers(0, 4))):
        start = int(rng.integers(0, n))
        blocks.append(list(range(start, min(n, start + int(rng.integers(0, 10))))))
    in_test = {i for b in blocks for i in b}
    train = [i for i in rng.permutation(n).tolist() if i not in in_test]
    embargo = int(rng.integers(0, 4))
    assert wf.py_purge_by_label_end(train, blocks, ends, embargo) == ref_purge_by_label_end(train, blocks, ends, embargo)
    horizon = int(rng.integers(0, 5))
    fixed = np.arange(n + 10) + horizon
    assert wf.py_purge_by_label_end(train, blocks, horizon, embargo) == ref_purge_by_label_end(train, blocks, fixed, embargo)


@pytest.mark.parametrize("label_end, message", [
    ([0, 1, 2], r"index 6 has no label end \(label_end holds 3 samples\)"),
    ([0, 0, 2, 3, 4, 5, 6], r"label_end\[1\] \(0\) lies before its sample"),
])
def test_purge_by_label_end_refuses_bad_label_ends(label_end, message):
    with pytest.raises(ValueError, match=message):
        wf.py_purge_by_label_end([0, 1, 5], [[6]], label_end)


def test_the_purge_functions_of_walk_forward_stay_as_they_were():
    # Everything from the test minimum on is dropped, after the window too; a zero horizon keeps all.
    assert wf.py_purge_overlapping_labels([5, 1, 200, 1, 3], [50, 40], 10) == [5, 1, 1, 3]
    assert wf.py_purge_overlapping_labels([9, 3, 3], [4], 0) == [9, 3, 3]


# --- Combinatorial purged cross-validation against skfolio ---

CPCV_CASES = [(12, 3, 2, 0, 0), (12, 3, 2, 1, 0), (12, 3, 2, 0, 1), (103, 6, 2, 2, 3), (250, 10, 3, 4, 1),
              (57, 5, 4, 1, 2), (1000, 8, 2, 10, 5)]


@pytest.mark.parametrize("n, groups, k, purge, embargo", CPCV_CASES)
def test_cpcv_equals_skfolio_split_for_split(n, groups, k, purge, embargo):
    skfolio = pytest.importorskip("skfolio.model_selection")
    peer = skfolio.CombinatorialPurgedCV(n_folds=groups, n_test_folds=k, purged_size=purge, embargo_size=embargo)
    ours = wf.CombinatorialPurgedCV(groups, k, purge, embargo)
    assert ours.n_splits == peer.n_splits and ours.n_paths == peer.n_test_paths
    peer_splits = list(peer.split(np.empty((n, 1))))
    our_splits = ours.split(n, as_numpy=True)
    assert len(our_splits) == len(peer_splits)
    for i, ((train, tests), (peer_train, peer_tests)) in enumerate(zip(our_splits, peer_splits)):
        np.testing.assert_array_equal(train, peer_train)
        assert len(tests) == len(peer_tests)
        for t, p in zip(tests, peer_tests):
            np.testing.assert_array_equal(t, p)
        list_train, list_tests = ours.split_at(n, i)
        assert list_train == train.tolist() and list_tests == [t.tolist() for t in tests]
    assert ours.path_ids() == peer.get_path_ids().tolist()
    assert ours.paths() == peer.recombined_paths.T.tolist()
    assert ours.test_groups() == peer.test_set_index.tolist()


def test_cpcv_paths_cover_every_group_once_and_purge_matches_the_label_end_purge():
    cv = wf.CombinatorialPurgedCV(6, 2, purge=3, embargo=2)
    assert repr(cv) == "CombinatorialPurgedCV(n_groups=6, n_test_groups=2, purge=3, embargo=2)"
    assert (cv.n_groups, cv.n_test_groups, cv.purge, cv.embargo, cv.n_splits, cv.n_paths) == (6, 2, 3, 2, 15, 5)
    groups = cv.test_groups()
    for path in cv.paths():
        assert [g in groups[s] for g, s in enumerate(path)] == [True] * 6
    n = 100
    assert cv.group_bounds(n) == [(0, 16), (16, 32), (32, 48), (48, 64), (64, 80), (80, 100)]
    for train, tests in cv.split(n):
        in_test = set(itertools.chain.from_iterable(tests))
        rest = [i for i in range(n) if i not in in_test]
        assert wf.py_purge_by_label_end(rest, tests, 3, 2) == train


@pytest.mark.parametrize("args, message", [
    ((1, 1), r"n_groups \(1\) must be >= 2"),
    ((4, 0), r"n_test_groups \(0\) must be in \[1, n_groups - 1\] = \[1, 3\]"),
    ((4, 4), r"n_test_groups \(4\) must be in"),
    ((40, 20), "splits; at most 1000000 are supported"),
])
def test_cpcv_refuses_bad_configurations(args, message):
    with pytest.raises(ValueError, match=message):
        wf.CombinatorialPurgedCV(*args)


def test_cpcv_refuses_fewer_samples_than_groups_and_bad_indices():
    cv = wf.CombinatorialPurgedCV(5, 2)
    with pytest.raises(ValueError, match=r"n_samples \(4\) must be >= n_groups \(5\)"):
        cv.split(4)
    with pytest.raises(ValueError, match=r"index \(10\) must be < n_splits \(10\)"):
        cv.split_at(50, 10)
    with pytest.raises(OverflowError):
        cv.split(-1)


# --- Probability of backtest overfitting ---

def ref_pbo(matrix, partitions):
    t, n = matrix.shape
    size = t // partitions
    part = np.minimum(np.arange(t) // size, partitions - 1)
    logits = []
    for combo in itertools.combinations(range(partitions), partitions // 2):
        mask = np.isin(part, combo)
        is_sr = matrix[mask].mean(0) / matrix[mask].std(0, ddof=1)
        oos_sr = matrix[~mask].mean(0) / matrix[~mask].std(0, ddof=1)
        best = int(np.argmax(is_sr))
        rank = stats.rankdata(oos_sr)[best]
        w = rank / (n + 1)
        logits.append(math.log(w / (1 - w)))
    logits = np.array(logits)
    return float(np.mean(logits <= 0)), logits


def test_pbo_of_a_persistent_family_is_zero_and_of_a_reversing_one_is_one():
    rng = np.random.default_rng(3)
    noise = rng.standard_normal((160, 1)) * 0.01
    # The same noise for all, strategy j earning j * 0.001 more per bar: the Sharpe ratios keep
    # their order in every block, so the in-sample best is the out-of-sample best.
    persistent = noise + np.arange(5) * 0.001
    result = wf.py_probability_of_backtest_overfitting(persistent, 8)
    assert result["pbo"] == 0.0
    assert len(result["logits"]) == math.comb(8, 4)
    assert result["logits"] == pytest.approx([math.log(5)] * 70)
    # Edges that flip sign between the two halves of the sample: the best of the first half is the
    # worst of the second, and with two partitions that is every combination.
    flip = np.where(np.arange(160)[:, None] < 80, 1.0, -1.0) * np.arange(5) * 0.001 + noise
    result = wf.py_probability_of_backtest_overfitting(flip, 2, as_numpy=True)
    assert result["pbo"] == 1.0
    np.testing.assert_allclose(result["logits"], [math.log(1 / 5)] * 2)


@pytest.mark.parametrize("seed, partitions", [(0, 8), (1, 10), (2, 16)])
def test_pbo_matches_an_independent_implementation(seed, partitions):
    rng = np.random.default_rng(seed)
    matrix = rng.standard_normal((203, 7)) * 0.01 + rng.normal(0, 0.001, 7)
    pbo, logits = ref_pbo(matrix, partitions)
    result = wf.py_probability_of_backtest_overfitting(matrix, partitions, as_numpy=True)
    assert result["pbo"] == pytest.approx(pbo)
    np.testing.assert_allclose(result["logits"], logits, rtol=1e-9)
    # Rows as Python lists, a Fortran-ordered and a float32 copy read the same.
    assert wf.py_probability_of_backtest_overfitting(matrix.tolist(), partitions)["pbo"] == pytest.approx(pbo)
    assert wf.py_probability_of_backtest_overfitting(np.asfortranarray(matrix), partitions)["pbo"] == pytest.approx(pbo)


@pytest.mark.parametrize("matrix, partitions, message", [
    (np.zeros((40, 3)), 3, r"n_partitions \(3\) must be an even number >= 2"),
    (np.zeros((40, 1)), 4, "at least 2 strategies"),
    (np.zeros((7, 3)), 4, r"n_obs \(7\) must be at least 2 per partition"),
    (np.full((40, 3), np.nan), 4, r"returns\[0, 0\] is not finite"),
    (np.zeros((4000, 3)), 40, "combinations"),
])
def test_pbo_refuses_bad_input(matrix, partitions, message):
    with pytest.raises(ValueError, match=message):
        wf.py_probability_of_backtest_overfitting(matrix, partitions)


def test_pbo_refuses_ragged_rows():
    with pytest.raises(TypeError, match=r"argument 'returns': row 1 holds 1 values, row 0 holds 2"):
        wf.py_probability_of_backtest_overfitting([[0.1, 0.2], [0.3]], 2)


# --- NumPy in and out ---

@pytest.mark.parametrize("dtype", [np.int64, np.uint64, np.int32, np.uint16, np.int8])
def test_index_functions_read_integer_arrays(dtype):
    train = np.arange(0, 100, dtype=dtype)
    test = np.arange(110, 127, dtype=dtype) if np.iinfo(dtype).max > 127 else np.arange(110, 126, dtype=dtype)
    assert wf.py_purge_overlapping_labels(train, test, 15) == list(range(95))
    assert wf.py_embargo_indices(test, 0.1, 1000) == wf.py_embargo_indices(test.tolist(), 0.1, 1000)
    assert wf.py_detect_leakage(train, test, 11) == wf.py_detect_leakage(train.tolist(), test.tolist(), 11)
    unaligned = np.frombuffer(b"\0" + train.astype(np.int64).tobytes(), dtype=np.int64, offset=1)
    assert wf.py_purge_overlapping_labels(unaligned, test, 15) == list(range(95))
    # A strided view is read through its strides.
    assert wf.py_purge_by_label_end(train[::3], [test], 15) == list(range(0, 95, 3))


def test_index_arrays_refuse_negative_and_float_items():
    with pytest.raises(OverflowError, match=r"argument 'train_idx': item 2 is negative \(-1\)"):
        wf.py_purge_overlapping_labels(np.array([0, 1, -1]), [5], 1)
    with pytest.raises(TypeError, match="argument 'train_idx'"):
        wf.py_purge_overlapping_labels(np.array([0.0, 1.0]), [5], 1)
    with pytest.raises(TypeError, match="argument 'train_idx'"):
        wf.py_purge_overlapping_labels("012", [5], 1)


def test_returns_arrays_are_read_in_place_or_converted():
    rng = np.random.default_rng(1)
    r = rng.normal(0.001, 0.01, 500)
    expected = wf.py_probabilistic_sharpe(r.tolist())
    for variant in (r, memoryview(r), r[::1], np.asarray(r, dtype='>f8')):
        assert wf.py_probabilistic_sharpe(variant) == pytest.approx(expected, rel=1e-12)
    assert wf.py_probabilistic_sharpe(r.astype(np.float32)) == pytest.approx(expected, rel=1e-4)
    unaligned = np.frombuffer(b"\0" + r.tobytes(), dtype=np.float64, offset=1)
    assert wf.py_probabilistic_sharpe(unaligned) == pytest.approx(expected, rel=1e-12)
    doubled = np.repeat(r, 2)[::2]  # non-contiguous
    assert wf.py_probabilistic_sharpe(doubled) == pytest.approx(expected, rel=1e-12)


def test_numpy_scalars_are_accepted_in_configuration_dicts():
    runner = wf.WalkForwardRunner({"train_size": np.int64(100), "test_size": np.int32(20), "step_size": np.uint8(20),
                                   "window_type": "rolling", "embargo_pct": np.float32(0.25)})
    assert repr(runner) == "WalkForwardRunner(train=100, test=20, step=20, type=Rolling)"
    assert runner.split(np.int64(120))[0]["test_end"] == 120
    # Nested values and tuples too; a float where a count belongs is still refused.
    nested = {
        "cluster": {"num_workers": np.int64(4), "num_cpus_per_worker": 2, "object_store_memory_gb": np.float32(8.0)},
        "algorithm": {"algorithm": "PPO"},
        "resources": {"num_envs_per_worker": 1, "rollout_fragment_length": 200, "train_batch_size": np.uint32(4000),
                      "sgd_minibatch_size": 128, "num_sgd_iter": 10},
        "fault_tolerance": {"max_retries": 3, "checkpoint_interval_s": 600, "checkpoint_dir": "/tmp/ck",
                            "keep_checkpoints_num": 5},
    }
    settings = distributed.DistributedRunner(nested).to_dict()
    assert settings["cluster"]["num_workers"] == 4 and settings["resources"]["train_batch_size"] == 4000
    with pytest.raises(ValueError, match="invalid type: floating point `100.0`"):
        wf.WalkForwardRunner({"train_size": np.float64(100.0), "test_size": 20, "step_size": 20, "window_type": "rolling"})
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        wf.WalkForwardRunner({"train_size": 100, "test_size": 20, "step_size": 20, "window_type": "rolling",
                              "tags": (np.int64(1), {1})})
