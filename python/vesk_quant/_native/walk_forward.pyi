from collections.abc import Buffer, Sequence
from typing import Any, Literal, Self, SupportsFloat, SupportsIndex, TypedDict, final, overload

import numpy as np
import numpy.typing as npt

_IntArray = npt.NDArray[np.int64]
_FloatArray = npt.NDArray[np.float64]
_Indices = Sequence[SupportsIndex] | Buffer

__version__: str

@final
class WalkForwardRunner:
    def __new__(cls, config: dict[str, Any]) -> Self: ...
    def split(self, n_samples: SupportsIndex) -> list[dict[str, int]]: ...

def py_aggregate_folds(folds: Sequence[dict[str, SupportsFloat]]) -> dict[str, float]: ...
def py_deflated_sharpe(observed_sharpe: SupportsFloat, n_trials: SupportsIndex, sharpe_std: SupportsFloat) -> float: ...
def py_detect_leakage(
    train_idx: _Indices, test_idx: _Indices, feature_lag: SupportsIndex
) -> tuple[bool, list[tuple[int, int]]]: ...
def py_purge_overlapping_labels(
    train_idx: _Indices, test_idx: _Indices, label_horizon: SupportsIndex
) -> list[int]: ...
def py_embargo_indices(test_idx: _Indices, embargo_pct: SupportsFloat, n_total: SupportsIndex) -> list[int]: ...
def py_probabilistic_sharpe(
    returns: Sequence[SupportsFloat] | Buffer | None = None,
    *,
    sharpe: SupportsFloat | None = None,
    n_obs: SupportsIndex | None = None,
    skew: SupportsFloat = 0.0,
    kurtosis: SupportsFloat = 3.0,
    benchmark: SupportsFloat = 0.0,
) -> float: ...
def py_expected_max_sharpe(n_trials: SupportsIndex, trials_std: SupportsFloat) -> float: ...
def py_deflated_sharpe_ratio(
    returns: Sequence[SupportsFloat] | Buffer | None = None,
    n_trials: SupportsIndex | None = None,
    trials_std: SupportsFloat | None = None,
    *,
    sharpe: SupportsFloat | None = None,
    n_obs: SupportsIndex | None = None,
    skew: SupportsFloat = 0.0,
    kurtosis: SupportsFloat = 3.0,
) -> float: ...
def py_min_track_record_length(
    returns: Sequence[SupportsFloat] | Buffer | None = None,
    *,
    sharpe: SupportsFloat | None = None,
    skew: SupportsFloat = 0.0,
    kurtosis: SupportsFloat = 3.0,
    benchmark: SupportsFloat = 0.0,
    confidence: SupportsFloat = 0.95,
) -> float: ...
@overload
def py_purge_by_label_end(
    train_idx: _Indices,
    test_blocks: Sequence[_Indices],
    label_end: SupportsIndex | _Indices,
    embargo: SupportsIndex = 0,
    *,
    as_numpy: Literal[False] = False,
) -> list[int]: ...
@overload
def py_purge_by_label_end(
    train_idx: _Indices,
    test_blocks: Sequence[_Indices],
    label_end: SupportsIndex | _Indices,
    embargo: SupportsIndex = 0,
    *,
    as_numpy: Literal[True],
) -> _IntArray: ...
@final
class CombinatorialPurgedCV:
    def __new__(
        cls, n_groups: SupportsIndex, n_test_groups: SupportsIndex, purge: SupportsIndex = 0, embargo: SupportsIndex = 0
    ) -> Self: ...
    @property
    def n_groups(self) -> int: ...
    @property
    def n_test_groups(self) -> int: ...
    @property
    def purge(self) -> int: ...
    @property
    def embargo(self) -> int: ...
    @property
    def n_splits(self) -> int: ...
    @property
    def n_paths(self) -> int: ...
    @overload
    def split(self, n_samples: SupportsIndex, *, as_numpy: Literal[False] = False) -> list[tuple[list[int], list[list[int]]]]: ...
    @overload
    def split(self, n_samples: SupportsIndex, *, as_numpy: Literal[True]) -> list[tuple[_IntArray, list[_IntArray]]]: ...
    @overload
    def split_at(
        self, n_samples: SupportsIndex, index: SupportsIndex, *, as_numpy: Literal[False] = False
    ) -> tuple[list[int], list[list[int]]]: ...
    @overload
    def split_at(
        self, n_samples: SupportsIndex, index: SupportsIndex, *, as_numpy: Literal[True]
    ) -> tuple[_IntArray, list[_IntArray]]: ...
    def test_groups(self) -> list[list[int]]: ...
    def path_ids(self) -> list[list[int]]: ...
    def paths(self) -> list[list[int]]: ...
    def group_bounds(self, n_samples: SupportsIndex) -> list[tuple[int, int]]: ...

class _Pbo(TypedDict):
    pbo: float
    logits: list[float]

class _PboArray(TypedDict):
    pbo: float
    logits: _FloatArray

@overload
def py_probability_of_backtest_overfitting(
    returns: Sequence[Sequence[SupportsFloat]] | Buffer, n_partitions: SupportsIndex = 16, *, as_numpy: Literal[False] = False
) -> _Pbo: ...
@overload
def py_probability_of_backtest_overfitting(
    returns: Sequence[Sequence[SupportsFloat]] | Buffer, n_partitions: SupportsIndex = 16, *, as_numpy: Literal[True]
) -> _PboArray: ...
