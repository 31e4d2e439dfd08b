"""The scikit-learn splitters: inside cross_val_score and GridSearchCV, and against TimeSeriesSplit."""
import numpy as np
import pytest
from sklearn.linear_model import Ridge
from sklearn.model_selection import GridSearchCV, TimeSeriesSplit, cross_val_score

from vesk_quant import walk_forward as wf
from vesk_quant.model_selection import CombinatorialPurgedSplit, WalkForwardSplit


def as_lists(splits):
    return [(train.tolist(), test.tolist()) for train, test in splits]


@pytest.mark.parametrize("n, train, test, window", [
    (200, 100, 20, "rolling"), (203, 100, 20, "rolling"), (1000, 250, 50, "expanding"), (997, 250, 50, "expanding"),
    (140, 100, 20, "rolling"),
])
def test_walk_forward_split_equals_time_series_split_without_purge(n, train, test, window):
    X = np.zeros((n, 2))
    ours = WalkForwardSplit(train, test, window_type=window, anchor_end=True)
    k = ours.get_n_splits(X)
    peer = TimeSeriesSplit(n_splits=k, test_size=test, max_train_size=train if window == "rolling" else None)
    assert as_lists(ours.split(X)) == as_lists(peer.split(X))
    # Anchored at the start the folds are the same whenever the windows fill the series exactly.
    if (n - train - test) % test == 0:
        assert as_lists(WalkForwardSplit(train, test, window_type=window).split(X)) == as_lists(peer.split(X))
    else:
        first = next(WalkForwardSplit(train, test, window_type=window).split(X))
        assert first[0][0] == 0 and first[1][-1] < n - 1  # the newest bars go untested


def test_walk_forward_split_purges_the_last_training_bars():
    X = np.zeros(200)
    for (train, test), fold in zip(WalkForwardSplit(100, 20, purge=5, embargo=3).split(X),
                                   wf.WalkForwardRunner({"train_size": 100, "test_size": 20, "step_size": 20,
                                                         "window_type": "rolling"}).split(200)):
        assert train.tolist() == list(range(fold["train_start"], fold["test_start"] - 5))
        assert test.tolist() == list(range(fold["test_start"], fold["test_end"]))
        assert train.dtype == np.int64 and test.dtype == np.int64


def test_splitters_drive_cross_val_score_and_grid_search():
    rng = np.random.default_rng(0)
    X = rng.standard_normal((600, 3))
    y = X @ np.array([0.5, -1.0, 2.0]) + rng.standard_normal(600) * 0.1
    wf_scores = cross_val_score(Ridge(), X, y, cv=WalkForwardSplit(200, 100))
    assert len(wf_scores) == 4 and (wf_scores > 0.9).all()
    cpcv = CombinatorialPurgedSplit(6, 2, purge=5, embargo=5)
    cp_scores = cross_val_score(Ridge(), X, y, cv=cpcv)
    assert len(cp_scores) == cpcv.get_n_splits() == 15 and (cp_scores > 0.9).all()
    search = GridSearchCV(Ridge(), {"alpha": [0.01, 1000.0]}, cv=cpcv).fit(X, y)
    assert search.best_params_ == {"alpha": 0.01}
    assert GridSearchCV(Ridge(), {"alpha": [0.01, 1000.0]}, cv=WalkForwardSplit(200, 100)).fit(X, y).n_splits_ == 4


def test_combinatorial_split_test_sets_and_paths():
    cv = CombinatorialPurgedSplit(4, 2, purge=1)
    splits = list(cv.split(np.zeros(40)))
    assert cv.n_paths == 3 and len(splits) == 6
    train, test = splits[0]  # groups 0 and 1 tested
    assert test.tolist() == list(range(20)) and train.tolist() == list(range(21, 40))
    assert cv.paths() == cv.cv.paths() and len(cv.path_ids()) == 6
    assert repr(cv) == "CombinatorialPurgedSplit(n_groups=4, n_test_groups=2, purge=1, embargo=0)"


@pytest.mark.parametrize("make, error", [
    (lambda: WalkForwardSplit(0, 10), ValueError),
    (lambda: WalkForwardSplit(10, 10, window_type="sliding"), ValueError),
    (lambda: WalkForwardSplit(10.0, 10), TypeError),
    (lambda: CombinatorialPurgedSplit(5, 5), ValueError),
    (lambda: CombinatorialPurgedSplit(5, 2, purge=-1), ValueError),
])
def test_splitters_refuse_bad_settings(make, error):
    with pytest.raises(error):
        make()


def test_walk_forward_split_needs_the_data_to_count_its_folds():
    with pytest.raises(ValueError, match="X is needed"):
        WalkForwardSplit(10, 5).get_n_splits()
    assert WalkForwardSplit(10, 5).get_n_splits([0] * 30) == 4
    assert list(WalkForwardSplit(10, 5).split(np.zeros(12))) == []
