"""Pareto front and hypervolume from Python: against the definition, moocore and Optuna."""
import math
import sys

import moocore
import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from optuna._hypervolume import compute_hypervolume as optuna_hypervolume

from vesk_quant._native import hpo

NAN = float("nan")
INF = float("inf")
SPELLINGS = {"minimize": False, "min": False, "maximize": True, "max": True}


def front(values, directions, **extra):
    trials = [{"trial_id": i, "values": v, **extra} for i, v in enumerate(values)]
    return [p["trial_id"] for p in hpo.py_compute_pareto_front(trials, directions)]


def by_definition(values, maximise):
    """The kept indices, pair by pair: a comparison with NaN is a tie."""

    def dominates(a, b):
        worse = any((x < y) if up else (x > y) for x, y, up in zip(a, b, maximise))
        better = any((x > y) if up else (x < y) for x, y, up in zip(a, b, maximise))
        return not worse and better

    return [i for i, b in enumerate(values) if not any(j != i and dominates(a, b) for j, a in enumerate(values))]


values_with_ties = st.sampled_from([0.0, 1.0, 2.0, -1.0, 0.5, NAN, INF, -INF])


@st.composite
def trial_sets(draw):
    d = draw(st.integers(1, 4))
    directions = draw(st.lists(st.sampled_from(sorted(SPELLINGS)), min_size=d, max_size=d))
    values = draw(st.lists(st.lists(values_with_ties, min_size=d, max_size=d), max_size=30))
    # Duplicates of earlier trials are common in real studies (and where sweeps go wrong).
    copies = draw(st.lists(st.integers(0, max(len(values) - 1, 0)), max_size=5)) if values else []
    return values + [list(values[i]) for i in copies], directions


@settings(max_examples=300, deadline=None)
@given(trial_sets())
@example(([[NAN, 2.0], [3.0, 1.0], [1.0, 3.0]], ["maximize", "maximize"]))
@example(([[1.0, 2.0], [2.0, 1.0], [2.0, 2.0], [2.0, 2.0]], ["max", "max"]))
@example(([[NAN], [NAN]], ["min"]))
def test_front_equals_the_pairwise_definition(case):
    values, directions = case
    points = hpo.py_compute_pareto_front([{"trial_id": i, "values": v} for i, v in enumerate(values)], directions)
    expected = by_definition(values, [SPELLINGS[d] for d in directions])
    assert [p["trial_id"] for p in points] == expected
    for p in points:
        assert np.array_equal(p["objectives"], values[p["trial_id"]], equal_nan=True)


def test_nan_example_keeps_only_the_point_that_beats_it():
    assert front([[NAN, 2], [3, 1], [1, 3]], ["maximize", "maximize"]) == [2]


def test_points_are_built_directly_with_float_objectives(monkeypatch):
    # A non-finite objective used to be written as null and evaluated in __main__'s globals.
    monkeypatch.setattr(sys.modules["__main__"], "null", 5, raising=False)
    points = hpo.py_compute_pareto_front(
        [{"trial_id": 4, "values": [INF, 1]}, {"trial_id": 9, "values": [NAN, 1]}], ["minimize", "minimize"])
    assert [list(p) for p in points] == [["params", "objectives", "trial_id"]] * 2
    assert points[0] == {"params": {}, "objectives": [INF, 1.0], "trial_id": 4}
    assert points[1]["trial_id"] == 9 and math.isnan(points[1]["objectives"][0])
    assert all(type(x) is float for p in points for x in p["objectives"])


@pytest.mark.parametrize("state, on_front", [
    (None, True), ("complete", True), ("COMPLETE", True), (3, True),
    ("running", False), ("RUNNING", False), ("pruned", False), ("PRUNED", False),
    ("fail", False), ("FAIL", False), ("Complete", False), ("waiting", False),
])
def test_state_spellings_are_the_runners(state, on_front):
    best = {"trial_id": 1, "values": [5.0, 5.0]}
    if state is not None:
        best["state"] = state
    trials = [{"trial_id": 0, "values": [1.0, 1.0]}, best]
    expected = [1] if on_front else [0]
    assert [p["trial_id"] for p in hpo.py_compute_pareto_front(trials, ["max", "max"])] == expected


def test_direction_spellings():
    values = [[1, 2], [2, 1], [2, 2]]
    assert front(values, ["min", "min"]) == front(values, ["minimize", "minimize"]) == [0, 1]
    assert front(values, ["max", "max"]) == front(values, ["maximize", "maximize"]) == [2]
    assert front(values, ["min", "max"]) == [0]


@pytest.mark.parametrize("bad", ["MINIMIZE", "Max", "", "ascending"])
def test_other_direction_texts_are_refused(bad):
    message = f"unknown direction `{bad}`, expected one of `minimize`, `min`, `maximize`, `max`"
    with pytest.raises(ValueError) as err:
        hpo.py_compute_pareto_front([{"values": [1.0, 2.0]}], ["minimize", bad])
    assert str(err.value) == message
    with pytest.raises(ValueError) as err:
        hpo.py_compute_hypervolume([], [bad], [0.0])
    assert str(err.value) == message


def test_empty_directions_fail_even_without_trials():
    for trials in ([], [{"values": [1.0]}]):
        with pytest.raises(RuntimeError, match=r"^config error: directions must not be empty$"):
            hpo.py_compute_pareto_front(trials, [])


def test_unconvertible_fields_take_their_defaults():
    trials = [
        {"values": [1.0, 1.0]},                          # no trial_id: 0
        {"trial_id": "x", "values": [0.0, 3.0]},         # not an int: 0
        {"trial_id": 2**40, "values": [3.0, 0.0]},       # beyond 32 bits: 0
        {"trial_id": 7, "values": "abc"},                # not numbers: no values, not a candidate
        {"trial_id": 8, "values": [0.0, None]},
        {"trial_id": 9},
    ]
    points = hpo.py_compute_pareto_front(trials, ["min", "min"])
    assert [(p["trial_id"], p["objectives"]) for p in points] == [(0, [1.0, 1.0]), (0, [0.0, 3.0]), (0, [3.0, 0.0])]


@pytest.mark.parametrize("call", [
    lambda: hpo.py_compute_pareto_front(({"values": [1.0]},), ["min"]),
    lambda: hpo.py_compute_pareto_front("abc", ["min"]),
    lambda: hpo.py_compute_pareto_front([{"values": [1.0]}, 3], ["min"]),
    lambda: hpo.py_compute_pareto_front([{"values": [1.0], 1: 2}], ["min"]),
    lambda: hpo.py_compute_pareto_front([], "min"),
    lambda: hpo.py_compute_hypervolume([{"values": [1.0]}, "x"], ["min"], [2.0]),
    lambda: hpo.py_compute_hypervolume([{"values": [1.0]}], ["min"], "2"),
])
def test_argument_errors_are_type_errors(call):
    with pytest.raises(TypeError, match=r"^argument '(trials|points|directions|reference_point)(\[\d+\])?': "):
        call()


def hv(points, directions, reference, key="objectives"):
    return hpo.py_compute_hypervolume([{key: p} for p in points], directions, reference)


@pytest.mark.parametrize("points, directions, reference, volume", [
    ([[-1, -1], [-2, -0.5]], ["maximize", "maximize"], [0, 0], 0.0),
    ([[1, 2], [2, 1]], ["minimize", "minimize"], [3, 3], 3.0),
    ([[2, 8], [4, 3]], ["minimize", "maximize"], [10, 10], 0.0),
    ([[2, 8], [4, 3]], ["min", "max"], [10, 0], 64.0),
    ([[1, 2], [2, 1]], ["max", "max"], [0, 0], 3.0),
    ([[1, 1, 1]], ["min", "min"], [3, 3], 0.0),
    ([[1, 1, 1], [2, 2]], ["min", "min"], [3, 3], 1.0),
    ([[3], [1], [7]], ["min"], [5], 4.0),
    ([[]], [], [], 1.0),
    ([[NAN, 0], [1, 1]], ["min", "min"], [2, 2], 1.0),
    ([[-INF, 1], [0, 0]], ["min", "min"], [2, 2], INF),
    ([[-INF, 3]], ["min", "min"], [2, 2], 0.0),
    ([[0, 1, 1], [1, 0, 1], [1, 1, 0]], ["min"] * 3, [2, 2, 2], 4.0),
])
def test_hypervolume_cases(points, directions, reference, volume):
    assert hv(points, directions, reference) == pytest.approx(volume, rel=1e-12)


def test_hypervolume_length_checks():
    assert hpo.py_compute_hypervolume([], ["minimize"], [1.0, 2.0]) == 0.0
    with pytest.raises(RuntimeError, match=r"^directions length mismatch: expected 2, got 3$"):
        hv([[1, 1]], ["min", "min"], [3, 3, 3])


def test_objectives_key_wins_over_values():
    both = {"objectives": [1.0, 1.0], "values": [0.0, 0.0]}
    assert hpo.py_compute_hypervolume([both], ["min", "min"], [2.0, 2.0]) == 1.0
    assert hv([[0.0, 0.0]], ["min", "min"], [2.0, 2.0], key="values") == 4.0
    # An objectives entry that does not convert leaves the point empty; values is not tried.
    broken = {"objectives": "bad", "values": [0.0, 0.0]}
    assert hpo.py_compute_hypervolume([broken], ["min", "min"], [2.0, 2.0]) == 0.0


def random_points(rng, n, d, grid):
    # A coarse grid gives ties and duplicates; some points fall outside the reference.
    return np.round(rng.uniform(-0.2, 1.0, size=(n, d)) * grid) / grid


def relative(a, b):
    return abs(a - b) / max(abs(b), 1e-300)


@pytest.mark.parametrize("d", [2, 3, 4])
@pytest.mark.parametrize("seed", range(12))
def test_hypervolume_matches_moocore(d, seed):
    rng = np.random.default_rng(seed)
    n = {2: 300, 3: 200, 4: 60}[d]
    pts = random_points(rng, n, d, grid=[1e6, 20][seed % 2])
    ref = np.ones(d)
    ours = hv(pts.tolist(), ["minimize"] * d, ref.tolist())
    assert relative(ours, moocore.hypervolume(pts, ref=ref)) < 1e-9
    # The same set maximised: negated points and reference.
    up = hv((-pts).tolist(), ["max"] * d, (-ref).tolist())
    assert relative(up, moocore.hypervolume(-pts, ref=-ref, maximise=True)) < 1e-9


@pytest.mark.parametrize("d", [2, 3, 4])
@pytest.mark.parametrize("seed", range(8))
def test_hypervolume_matches_optuna_inside_the_reference(d, seed):
    rng = np.random.default_rng(100 + seed)
    n = {2: 300, 3: 150, 4: 40}[d]
    pts = rng.uniform(0.0, 1.0, size=(n, d))
    if seed % 2:
        pts = pts / np.linalg.norm(pts, axis=1, keepdims=True)  # every point on the front
    ref = np.full(d, 1.5)
    ours = hv(pts.tolist(), ["minimize"] * d, ref.tolist())
    assert relative(ours, optuna_hypervolume(pts, ref)) < 1e-9


@settings(max_examples=150, deadline=None)
@given(st.integers(2, 4).flatmap(lambda d: st.lists(
    st.lists(st.sampled_from([0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 0.1, 0.3]), min_size=d, max_size=d),
    min_size=1, max_size=25)))
def test_hypervolume_with_ties_matches_moocore(points):
    d = len(points[0])
    ref = [1.0] * d
    expected = moocore.hypervolume(np.array(points), ref=np.array(ref))
    assert hv(points, ["min"] * d, ref) == pytest.approx(expected, rel=1e-9, abs=1e-15)
