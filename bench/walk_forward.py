"""Walk-forward operations against their usual peers, on the same input in one run.

- splitting 10^6 samples: WalkForwardRunner.split against scikit-learn's TimeSeriesSplit set up
  for the same windows (it materialises index arrays; we return window boundaries);
- purge / embargo / leakage on Python lists of 10^6 indices against straightforward NumPy code,
  counting NumPy's conversion of the lists;
- the binding core's own cost: calls per second of py_deflated_sharpe against math.hypot;
- textbook PSR and DSR of 10^6 returns (a NumPy float64 array read in place) against NumPy/SciPy;
- combinatorial purged CV split generation for 10^6 samples against skfolio's CombinatorialPurgedCV;
- purge by label end (with embargo) on NumPy arrays, NumPy array out, and the leakage check on
  NumPy arrays, against NumPy code working on the same arrays (no list conversion on either side).
"""
import math
import timeit

import numpy as np
from scipy import stats
from sklearn.model_selection import TimeSeriesSplit

from vesk_quant import walk_forward as wf

N = 1_000_000
TRAIN, TEST, STEP = 100_000, 10_000, 10_000


def best_of(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def report(name, ours, peer, peer_name):
    print(f"{name:<34} ours {ours * 1e3:10.3f} ms   {peer_name} {peer * 1e3:10.3f} ms   ratio {peer / ours:8.1f}x")


def bench_split():
    runner = wf.WalkForwardRunner({"train_size": TRAIN, "test_size": TEST, "step_size": STEP, "window_type": "rolling"})
    n_folds = (N - TRAIN - TEST) // STEP + 1
    splitter = TimeSeriesSplit(n_splits=n_folds, test_size=TEST, max_train_size=TRAIN)
    ours_folds = runner.split(N)
    peer_folds = list(splitter.split(np.empty(N)))
    assert len(ours_folds) == len(peer_folds) == n_folds
    assert all(f["test_start"] == p[1][0] and f["test_end"] == p[1][-1] + 1 for f, p in zip(ours_folds, peer_folds))
    ours = best_of(lambda: runner.split(N), 20)
    peer = best_of(lambda: list(splitter.split(np.empty(N))), 3)
    report(f"split {N} samples ({n_folds} folds)", ours, peer, "sklearn")


def numpy_purge(train, test, horizon):
    t = np.asarray(train, dtype=np.uint64)
    cutoff = max(int(np.min(np.asarray(test, dtype=np.uint64))) - horizon, 0)
    return t[t < cutoff]


def numpy_embargo(test, pct, n_total):
    t = np.asarray(test, dtype=np.uint64)
    start = int(t.max()) + 1
    length = max(int(math.ceil(pct * len(t))), 1)
    return np.arange(start, min(n_total, start + length), dtype=np.uint64)


def numpy_leakage(train, test, lag):
    a = np.asarray(train, dtype=np.uint64)
    b = np.asarray(test, dtype=np.uint64)
    shared = np.intersect1d(a, b)
    if shared.size:
        return True, shared
    gap = max(int(b.min()) - int(a.max()), 0)
    return (lag > 0 and gap <= lag), shared


def bench_index_ops():
    train = list(range(N))
    test = list(range(N // 2, N // 2 + N))
    disjoint_test = list(range(N + 5, 2 * N + 5))
    assert wf.py_purge_overlapping_labels(train, test, 10) == numpy_purge(train, test, 10).tolist()
    assert wf.py_embargo_indices(test, 0.1, 3 * N) == numpy_embargo(test, 0.1, 3 * N).tolist()
    leaked, pairs = wf.py_detect_leakage(train, test, 3)
    assert leaked and [p[0] for p in pairs] == numpy_leakage(train, test, 3)[1].tolist()
    report("purge 10^6 indices", best_of(lambda: wf.py_purge_overlapping_labels(train, test, 10), 3),
           best_of(lambda: numpy_purge(train, test, 10), 3), "numpy")
    report("embargo (10^6 test, 10% block)", best_of(lambda: wf.py_embargo_indices(test, 0.1, 3 * N), 3),
           best_of(lambda: numpy_embargo(test, 0.1, 3 * N), 3), "numpy")
    report("leakage, half overlapping", best_of(lambda: wf.py_detect_leakage(train, test, 3), 3),
           best_of(lambda: numpy_leakage(train, test, 3), 3), "numpy")
    report("leakage, disjoint (gap check)", best_of(lambda: wf.py_detect_leakage(train, disjoint_test, 3), 3),
           best_of(lambda: numpy_leakage(train, disjoint_test, 3), 3), "numpy")


def bench_call_overhead():
    calls = 1_000_000
    ours = best_of(lambda: [wf.py_deflated_sharpe(1.0, 10, 1.0) for _ in range(calls)], 1, repeat=5) / calls
    peer = best_of(lambda: [math.hypot(1.0, 10.0, 1.0) for _ in range(calls)], 1, repeat=5) / calls
    print(f"{'call py_deflated_sharpe(1.0, 10, 1.0)':<34} ours {1 / ours / 1e6:8.2f} M calls/s   "
          f"math.hypot {1 / peer / 1e6:8.2f} M calls/s   ours takes {ours / peer:5.2f}x the builtin's time")


EULER_GAMMA = 0.5772156649015329


def numpy_psr(r, benchmark=0.0):
    sharpe = r.mean() / r.std(ddof=1)
    skew, kurt = stats.skew(r), stats.kurtosis(r, fisher=False)
    return stats.norm.cdf((sharpe - benchmark) * math.sqrt(r.size - 1)
                          / math.sqrt(1 - skew * sharpe + (kurt - 1) / 4 * sharpe ** 2))


def numpy_dsr(r, n_trials, trials_std):
    e_max = trials_std * ((1 - EULER_GAMMA) * stats.norm.ppf(1 - 1 / n_trials)
                          + EULER_GAMMA * stats.norm.ppf(1 - 1 / (n_trials * math.e)))
    return numpy_psr(r, e_max)


def bench_sharpe_stats():
    r = np.random.default_rng(0).standard_t(5, N) * 0.01 + 0.0005
    assert math.isclose(wf.py_probabilistic_sharpe(r), numpy_psr(r), rel_tol=1e-9)
    assert math.isclose(wf.py_deflated_sharpe_ratio(r, n_trials=100, trials_std=0.01), numpy_dsr(r, 100, 0.01),
                        rel_tol=1e-9)
    report("PSR of 10^6 returns", best_of(lambda: wf.py_probabilistic_sharpe(r), 5),
           best_of(lambda: numpy_psr(r), 1), "numpy/scipy")
    report("DSR of 10^6 returns, 100 trials", best_of(lambda: wf.py_deflated_sharpe_ratio(r, n_trials=100, trials_std=0.01), 5),
           best_of(lambda: numpy_dsr(r, 100, 0.01), 1), "numpy/scipy")


def bench_cpcv():
    try:
        from skfolio.model_selection import CombinatorialPurgedCV as PeerCPCV
    except ImportError:
        print("CPCV against skfolio: skfolio is not installed, skipped")
        return
    groups, k, purge, embargo = 6, 2, 10, 10
    X = np.empty((N, 1))
    ours = wf.CombinatorialPurgedCV(groups, k, purge, embargo)
    peer = PeerCPCV(n_folds=groups, n_test_folds=k, purged_size=purge, embargo_size=embargo)
    first_train, first_tests = ours.split_at(N, 0, as_numpy=True)
    peer_train, peer_tests = next(peer.split(X))
    assert np.array_equal(first_train, peer_train) and all(map(np.array_equal, first_tests, peer_tests))

    def run_ours():
        for i in range(ours.n_splits):
            ours.split_at(N, i, as_numpy=True)

    def run_peer():
        for _ in peer.split(X):
            pass

    report(f"CPCV {N} samples ({ours.n_splits} splits)", best_of(run_ours, 1, repeat=3), best_of(run_peer, 1, repeat=2),
           "skfolio")


def numpy_purge_by_label_end(train, test, horizon, embargo):
    lo, reach = test.min(), test.max() + horizon + embargo
    return train[~((train <= reach) & (train + horizon >= lo))]


def bench_numpy_index_ops():
    idx = np.arange(N, dtype=np.int64)
    train = np.concatenate([idx[: N // 2], idx[N // 2 + N // 10:]])
    test = idx[N // 2: N // 2 + N // 10]
    ours_kept = wf.py_purge_by_label_end(train, [test], 10, 50, as_numpy=True)
    assert np.array_equal(ours_kept, numpy_purge_by_label_end(train, test, 10, 50))
    report("purge by label end, arrays", best_of(lambda: wf.py_purge_by_label_end(train, [test], 10, 50, as_numpy=True), 5),
           best_of(lambda: numpy_purge_by_label_end(train, test, 10, 50), 5), "numpy")
    # py_purge_overlapping_labels and py_embargo_indices read arrays in place too but keep
    # returning lists; the leakage check returns no index list, so it compares directly.
    before = idx[: N // 2]
    leaked, pairs = wf.py_detect_leakage(before, test, 3)
    assert (leaked, [p[0] for p in pairs]) == (numpy_leakage(before, test, 3)[0], [before.max()])
    report("leakage, disjoint arrays", best_of(lambda: wf.py_detect_leakage(before, test, 3), 3),
           best_of(lambda: numpy_leakage(before, test, 3), 1), "numpy")


if __name__ == "__main__":
    bench_split()
    bench_index_ops()
    bench_call_overhead()
    bench_sharpe_stats()
    bench_cpcv()
    bench_numpy_index_ops()
