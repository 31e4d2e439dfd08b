"""Bars given as columns: a pandas DataFrame, a NumPy structured array, a 2-D float array or a
mapping of column name to array, turned into six NumPy columns that the native environment reads
through the buffer protocol (no Python object per value). pandas is only needed to pass a
DataFrame; it is not imported otherwise.
"""

from __future__ import annotations

from typing import Any

import numpy as np

COLUMNS = ("timestamp", "open", "high", "low", "close", "volume")


def _timestamps(values: Any, where: str) -> np.ndarray:
    array = np.asarray(values)
    if array.dtype.kind == "M":  # datetime64: whole milliseconds since the epoch
        if np.isnat(array).any():
            raise ValueError(f"market_data: {where} holds a missing time (NaT)")
        return array.astype("datetime64[ms]").astype(np.int64)
    if array.dtype.kind in "iu":
        if array.dtype.kind == "i" and (array < 0).any():
            raise OverflowError(f"market_data: {where} holds a negative timestamp")
        return array  # non-negative integers: read in place, whatever their width
    if array.dtype.kind == "f" and np.all(np.isfinite(array)) and np.all(array >= 0) and np.all(array == np.floor(array)):
        return array.astype(np.uint64)
    raise TypeError(f"market_data: {where} must hold integer milliseconds or datetimes, got dtype {array.dtype}")


def _floats(values: Any, name: str) -> np.ndarray:
    array = np.asarray(values)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"market_data: column {name!r} must be numeric, got dtype {array.dtype}")
    return np.ascontiguousarray(array, dtype=np.float64)


def columns(data: Any) -> tuple[np.ndarray, ...]:
    """The six columns of ``data`` as contiguous arrays of one length: non-negative integer
    timestamps, then float64 prices and volume."""
    if hasattr(data, "columns") and hasattr(data, "index"):  # a pandas DataFrame
        names = set(data.columns)
        missing = [c for c in COLUMNS[1:] if c not in names]
        if missing:
            raise ValueError(f"missing key: {missing[0]}")
        if "timestamp" in names:
            stamps = _timestamps(data["timestamp"].to_numpy(), "column 'timestamp'")
        elif np.asarray(data.index).dtype.kind == "M":
            stamps = _timestamps(data.index.to_numpy(), "the index")
        else:
            raise ValueError("missing key: timestamp (a column, or a DatetimeIndex)")
        out = [stamps] + [_floats(data[c].to_numpy(), c) for c in COLUMNS[1:]]
    elif isinstance(data, np.ndarray) and data.dtype.names:
        for c in COLUMNS:
            if c not in data.dtype.names:
                raise ValueError(f"missing key: {c}")
        out = [_timestamps(data["timestamp"], "field 'timestamp'")] + [_floats(data[c], c) for c in COLUMNS[1:]]
    elif isinstance(data, np.ndarray):
        if data.ndim != 2 or data.shape[1] != len(COLUMNS):
            raise ValueError(
                f"market_data: a 2-D array needs {len(COLUMNS)} columns ({', '.join(COLUMNS)}), got shape {data.shape}"
            )
        out = [_timestamps(data[:, 0], "column 0 (timestamp)")] + [
            _floats(data[:, i], c) for i, c in enumerate(COLUMNS) if i > 0
        ]
    elif hasattr(data, "keys") and hasattr(data, "__getitem__"):  # a mapping of column arrays
        for c in COLUMNS:
            if c not in data:
                raise ValueError(f"missing key: {c}")
        out = [_timestamps(data["timestamp"], "column 'timestamp'")] + [_floats(data[c], c) for c in COLUMNS[1:]]
    else:
        raise TypeError(
            "argument 'market_data': expected a list of bar dicts, a pandas DataFrame, a NumPy array "
            f"or a mapping of columns, got {type(data).__name__}"
        )
    lengths = {len(column) for column in out}
    if len(lengths) != 1:
        raise ValueError(f"market_data: columns differ in length: {sorted(lengths)}")
    if any(column.ndim != 1 for column in out):
        raise ValueError("market_data: every column must be one-dimensional")
    return tuple(np.ascontiguousarray(column) for column in out)
