"""scikit-learn cross-validation splitters over the native walk-forward and CPCV splitters.

Both yield ``(train, test)`` pairs of NumPy int64 index arrays and report ``get_n_splits``, so
they plug into ``cross_val_score``, ``cross_validate`` and ``GridSearchCV`` as ``cv=``.
"""
from __future__ import annotations

from collections.abc import Iterator
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from vesk_quant._native import walk_forward as _wf

__all__ = ["WalkForwardSplit", "CombinatorialPurgedSplit"]



def _n_samples(X: Any) -> int:
    if X is None:
        raise ValueError("X is needed: the number of splits depends on the number of samples")
    shape = getattr(X, "shape", None)
    return int(shape[0]) if shape is not None else len(X)


def _check_count(name: str, value: Any, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    if value < minimum:
        raise ValueError(f"{name} ({value}) must be >= {minimum}")
    return int(value)


class WalkForwardSplit:
    """Walk-forward folds: a training window of ``train_size`` bars (sliding for ``"rolling"``,
    growing from bar 0 for ``"expanding"``) followed by ``test_size`` test bars, moved by
    ``step_size`` (default ``test_size``) from fold to fold.

    ``purge`` is the label horizon in bars: training samples whose labels reach the test window
    (the last ``purge`` before it) are dropped. ``embargo`` drops bars after each test window from
    training; walk-forward training never follows its test window, so it only matters for a
    signature shared with :class:`CombinatorialPurgedSplit`. Folds start at bar 0; with
    ``anchor_end=True`` they are shifted so that the last test window ends on the last bar, as in
    scikit-learn's ``TimeSeriesSplit``, and the newest bars are tested.
    """

    def __init__(self, train_size: int, test_size: int, step_size: int | None = None,
                 window_type: Literal["rolling", "expanding"] = "rolling", purge: int = 0, embargo: int = 0,
                 anchor_end: bool = False) -> None:
        self.train_size = _check_count("train_size", train_size, 1)
        self.test_size = _check_count("test_size", test_size, 1)
        self.step_size = self.test_size if step_size is None else _check_count("step_size", step_size, 1)
        if window_type not in ("rolling", "expanding"):
            raise ValueError(f"window_type must be 'rolling' or 'expanding', got {window_type!r}")
        self.window_type = window_type
        self.purge = _check_count("purge", purge, 0)
        self.embargo = _check_count("embargo", embargo, 0)
        self.anchor_end = bool(anchor_end)
        self._runner = _wf.WalkForwardRunner({"train_size": self.train_size, "test_size": self.test_size,
                                              "step_size": self.step_size, "window_type": window_type})

    def __repr__(self) -> str:
        return (f"WalkForwardSplit(train_size={self.train_size}, test_size={self.test_size}, "
                f"step_size={self.step_size}, window_type={self.window_type!r}, purge={self.purge}, "
                f"embargo={self.embargo}, anchor_end={self.anchor_end})")

    def get_n_splits(self, X: Any = None, y: Any = None, groups: Any = None) -> int:
        return len(self._runner.split(_n_samples(X)))

    def split(self, X: Any, y: Any = None, groups: Any = None) -> Iterator[tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]]:
        n = _n_samples(X)
        folds = self._runner.split(n)
        shift = n - folds[-1]["test_end"] if folds and self.anchor_end else 0
        for fold in folds:
            start = 0 if self.window_type == "expanding" else fold["train_start"] + shift
            train = np.arange(start, fold["train_end"] + shift, dtype=np.int64)
            test = np.arange(fold["test_start"] + shift, fold["test_end"] + shift, dtype=np.int64)
            if self.purge or self.embargo:
                train = _wf.py_purge_by_label_end(train, [test], self.purge, self.embargo, as_numpy=True)
            yield train, test


class CombinatorialPurgedSplit:
    """Combinatorial purged cross-validation: the samples are cut into ``n_groups`` consecutive
    groups and every choice of ``n_test_groups`` groups is one split's test set (the groups'
    indices concatenated in order). Training samples within ``purge`` bars of a test group, on
    either side, and ``embargo`` more bars after it are dropped.

    The splits' test groups recombine into ``n_paths`` complete backtest paths: ``paths()``
    names the split that tests each group on each path, ``path_ids()`` the path of each test
    group of each split.
    """

    def __init__(self, n_groups: int, n_test_groups: int, purge: int = 0, embargo: int = 0) -> None:
        self.n_groups = _check_count("n_groups", n_groups, 2)
        self.n_test_groups = _check_count("n_test_groups", n_test_groups, 1)
        self.purge = _check_count("purge", purge, 0)
        self.embargo = _check_count("embargo", embargo, 0)
        self.cv = _wf.CombinatorialPurgedCV(self.n_groups, self.n_test_groups, self.purge, self.embargo)

    def __repr__(self) -> str:
        return (f"CombinatorialPurgedSplit(n_groups={self.n_groups}, n_test_groups={self.n_test_groups}, "
                f"purge={self.purge}, embargo={self.embargo})")

    @property
    def n_paths(self) -> int:
        return self.cv.n_paths

    def get_n_splits(self, X: Any = None, y: Any = None, groups: Any = None) -> int:
        return self.cv.n_splits

    def split(self, X: Any, y: Any = None, groups: Any = None) -> Iterator[tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]]:
        n = _n_samples(X)
        for i in range(self.cv.n_splits):
            train, tests = self.cv.split_at(n, i, as_numpy=True)
            yield train, np.concatenate(tests)

    def paths(self) -> list[list[int]]:
        return self.cv.paths()

    def path_ids(self) -> list[list[int]]:
        return self.cv.path_ids()
