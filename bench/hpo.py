"""Pareto front and hypervolume against Optuna's own functions and moocore, same points, one run.

Points are uniform random, or all on the front (on the unit sphere's positive part, so nothing is
dominated). For each case:

- ours: py_compute_pareto_front / py_compute_hypervolume, lists of dicts in, as users call them;
- call: the same call on the same dicts with nothing to compute (every trial failed, or a
  reference no point improves on), i.e. the cost of reading the dicts;
- native: ours minus call, the computation itself;
- Optuna: the NumPy functions Optuna's studies use (_is_pareto_front, compute_hypervolume), plus,
  for the front, its trial-level function on FrozenTrials (the counterpart of our dict call);
- moocore: is_nondominated(keep_weakly=True) / hypervolume on NumPy arrays.

Ratios are peer time / our time: above 1 we are faster. Goals: the front at least 20x Optuna and
no slower than moocore; the 3-D hypervolume at least 100x Optuna and within 2x of moocore.
"""
import timeit

import moocore
import numpy as np
import optuna
from optuna._hypervolume import compute_hypervolume as optuna_hypervolume
from optuna.study import StudyDirection
from optuna.study._multi_objective import _get_pareto_front_trials_by_trials, _is_pareto_front
from optuna.trial import TrialState, create_trial

from vesk_quant import hpo

optuna.logging.set_verbosity(optuna.logging.WARNING)


def best_of(fn, repeat=5, number=1):
    """The best of a few runs (the machine may be shared); slow peers run once or twice."""
    first = timeit.timeit(fn, number=number) / number
    if first * repeat > 2.0:
        return first
    return min([first] + [t / number for t in timeit.repeat(fn, number=number, repeat=repeat - 1)])


def points(kind, n, d, rng):
    if kind == "uniform":
        return rng.uniform(0.0, 1.0, size=(n, d))
    p = np.abs(rng.normal(size=(n, d)))
    return p / np.linalg.norm(p, axis=1, keepdims=True)


def ms(t):
    return f"{t * 1e3:9.3f} ms"


def ratio(peer, ours):
    return f"{peer / ours:8.1f}x"


def bench_front(kind, n, d, rng):
    values = points(kind, n, d, rng)
    rows = values.tolist()
    directions = ["minimize"] * d
    trials = [{"trial_id": i, "values": v, "state": "complete"} for i, v in enumerate(rows)]
    failed = [{"trial_id": i, "values": v, "state": "fail"} for i, v in enumerate(rows)]
    frozen = [create_trial(values=v, state=TrialState.COMPLETE) for v in rows]
    for i, t in enumerate(frozen):
        t.number = i

    ours_ids = [p["trial_id"] for p in hpo.py_compute_pareto_front(trials, directions)]
    optuna_ids = np.flatnonzero(_is_pareto_front(values, assume_unique_lexsorted=False)).tolist()
    moocore_ids = np.flatnonzero(moocore.is_nondominated(values, keep_weakly=True)).tolist()
    assert ours_ids == optuna_ids == moocore_ids, "the fronts differ"

    ours = best_of(lambda: hpo.py_compute_pareto_front(trials, directions))
    call = best_of(lambda: hpo.py_compute_pareto_front(failed, directions))
    native = max(ours - call, 1e-9)
    peer = best_of(lambda: _is_pareto_front(values, assume_unique_lexsorted=False))
    peer_trials = best_of(lambda: _get_pareto_front_trials_by_trials(frozen, [StudyDirection.MINIMIZE] * d))
    moo = best_of(lambda: moocore.is_nondominated(values, keep_weakly=True))
    print(f"front {n:>6} x {d} {kind:<8} ({len(ours_ids):>5} kept)  ours {ms(ours)}  call {ms(call)}  "
          f"native {ms(native)}")
    print(f"    optuna arrays {ms(peer)}: {ratio(peer, ours)} ours, {ratio(peer, native)} native | "
          f"optuna trials {ms(peer_trials)}: {ratio(peer_trials, ours)} ours | "
          f"moocore {ms(moo)}: {ratio(moo, ours)} ours, {ratio(moo, native)} native")


def bench_hypervolume(kind, n, d, rng):
    values = points(kind, n, d, rng)
    reference = np.full(d, 1.1)
    directions = ["minimize"] * d
    dicts = [{"trial_id": i, "objectives": v} for i, v in enumerate(values.tolist())]
    ref = reference.tolist()
    nothing = [-1.0] * d  # no point improves on it: only the dicts are read

    ours_value = hpo.py_compute_hypervolume(dicts, directions, ref)
    optuna_value = optuna_hypervolume(values, reference)
    moocore_value = moocore.hypervolume(values, ref=reference)
    for peer_value in (optuna_value, moocore_value):
        assert abs(ours_value - peer_value) <= 1e-9 * abs(peer_value), (ours_value, peer_value)

    ours = best_of(lambda: hpo.py_compute_hypervolume(dicts, directions, ref))
    call = best_of(lambda: hpo.py_compute_hypervolume(dicts, directions, nothing))
    native = max(ours - call, 1e-9)
    peer = best_of(lambda: optuna_hypervolume(values, reference))
    moo = best_of(lambda: moocore.hypervolume(values, ref=reference))
    print(f"hypervolume {n:>5} x {d} {kind:<8}  ours {ms(ours)}  call {ms(call)}  native {ms(native)}")
    print(f"    optuna {ms(peer)}: {ratio(peer, ours)} ours, {ratio(peer, native)} native | "
          f"moocore {ms(moo)}: {ratio(moo, ours)} ours, {ratio(moo, native)} native")


def bench_call():
    trials = [{"trial_id": 0, "values": [1.0, 2.0]}, {"trial_id": 1, "values": [2.0, 1.0]}]
    front = best_of(lambda: hpo.py_compute_pareto_front(trials, ["minimize", "minimize"]), repeat=5, number=20000)
    volume = best_of(lambda: hpo.py_compute_hypervolume(trials, ["minimize", "minimize"], [3.0, 3.0]), repeat=5,
                     number=20000)
    per_dict = best_of(lambda: hpo.py_compute_pareto_front(
        [{"trial_id": i, "values": [0.5, 0.5], "state": "fail"} for i in range(1)] * 10_000, ["min", "min"]))
    print(f"call with two trials: front {front * 1e6:.2f} us, hypervolume {volume * 1e6:.2f} us; "
          f"reading one trial dict: {per_dict / 10_000 * 1e9:.0f} ns")


def main():
    rng = np.random.default_rng(2024)
    print(f"optuna {optuna.__version__}, moocore {moocore.__version__}")
    for kind in ("uniform", "front"):
        for n, d in ((10_000, 2), (100_000, 2), (10_000, 3)):
            bench_front(kind, n, d, rng)
    for kind in ("uniform", "front"):
        for n, d in ((1_000, 2), (2_000, 3)):
            bench_hypervolume(kind, n, d, rng)
    bench_call()


if __name__ == "__main__":
    main()
