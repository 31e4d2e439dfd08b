"""Hyper-parameter studies from Python.

Two halves: the runner's contract with the optimiser, checked against a small fake ``vesk_hpo``
placed in ``sys.modules`` (so it does not depend on Optuna); and whole studies on real Optuna.
"""
import inspect
import math
import random
import subprocess
import sys
import textwrap
import time
import types
import warnings

import pytest

from vesk_quant._native import hpo

STUDY = {"study_name": "s", "direction": "maximize"}
SINGLE_MAX = {"type": "single", "direction": "maximize"}
SINGLE_MIN = {"type": "single", "direction": "minimize"}


def config(search_space=None, objective=None, study=None, run=None):
    c = {"study": {**STUDY, **(study or {})},
         "search_space": search_space if search_space is not None else {"x": {"type": "uniform", "low": 0, "high": 1}},
         "objective": objective or SINGLE_MAX}
    if run is not None:
        c["hpo"] = run
    return c


# ---------------------------------------------------------------------------------------------
# The contract, against a fake optimiser
# ---------------------------------------------------------------------------------------------

class Fake:
    """What the fake vesk_hpo saw, and what it answers."""

    def __init__(self):
        self.calls = []
        self.results = []
        self.raise_in = {}


@pytest.fixture
def fake(monkeypatch):
    state = Fake()

    class OptunaHPO:
        def __init__(self, *args, **kwargs):
            state.calls.append(("init", args, kwargs))
            if "init" in state.raise_in:
                raise state.raise_in["init"]
            self.objective = args[1]

        def run(self, *args, **kwargs):
            state.calls.append(("run", args, kwargs))
            if "run" in state.raise_in:
                raise state.raise_in["run"]
            if "call_objective" in state.raise_in:
                self.objective({})

        def collect_results(self):
            state.calls.append(("collect", (), {}))
            if "collect" in state.raise_in:
                raise state.raise_in["collect"]
            return state.results

    class PrunerConfig:
        def __init__(self, **kwargs):
            self.kwargs = kwargs

    class SamplerConfig:
        def __init__(self, **kwargs):
            self.kwargs = kwargs

    package = types.ModuleType("vesk_hpo")
    package.__path__ = []
    runner = types.ModuleType("vesk_hpo.optuna_runner")
    runner.OptunaHPO = OptunaHPO
    kinds = types.ModuleType("vesk_hpo.types")
    kinds.PrunerConfig = PrunerConfig
    kinds.SamplerConfig = SamplerConfig
    package.optuna_runner = runner
    package.types = kinds
    monkeypatch.setitem(sys.modules, "vesk_hpo", package)
    monkeypatch.setitem(sys.modules, "vesk_hpo.optuna_runner", runner)
    monkeypatch.setitem(sys.modules, "vesk_hpo.types", kinds)
    return state


def item(trial_id, values, state="complete", params=None, duration_ms=5):
    return {"trial_id": trial_id, "state": state, "values": values, "duration_ms": duration_ms,
            "params": params if params is not None else {}}


def test_optimiser_receives_the_study_in_order_and_types(fake):
    objective = lambda params: [0.0]  # noqa: E731
    space = {"zeta": {"type": "int_uniform", "low": 1, "high": 9, "step": 2},
             "alpha": {"type": "choice", "choices": [1, 1.0, True, "a", None, {"k": [2]}]},
             "lr": {"type": "log_uniform", "low": 1e-4, "high": 1},
             "w": {"type": "discrete", "choices": [1, 2.5]},
             "mid": {"type": "uniform", "low": 0, "high": 1}}
    hpo.HPORunner(config(space, {"type": "multi", "directions": ["maximize", "minimize"]})).run(objective)

    (kind, args, kwargs), run, collect = fake.calls
    assert kind == "init" and run[0] == "run" and collect[0] == "collect"
    assert len(args) == 7 and list(kwargs) == ["load_if_exists"] and kwargs["load_if_exists"] is False
    search, fn, name, directions, pruner, sampler, storage = args
    assert list(search) == ["zeta", "alpha", "lr", "w", "mid"]  # the caller's order
    assert search["zeta"] == {"type": "int_uniform", "low": 1, "high": 9, "step": 2}
    assert list(search["lr"]) == ["type", "low", "high"]
    assert [type(v) for v in search["mid"].values()] == [str, float, float]
    assert [type(v) for v in search["w"]["choices"]] == [float, float]
    assert search["alpha"]["choices"] == [1, 1.0, True, "a", None, {"k": [2]}]
    assert [type(v) for v in search["alpha"]["choices"]] == [int, float, bool, str, type(None), dict]
    assert fn is objective
    assert name == "s"
    assert directions == ("maximize", "minimize") and type(directions) is tuple
    assert storage is None  # in memory; the text "None" would be read as a database URL
    assert pruner.kwargs == {"pruner_type": "median", "n_startup_trials": 5, "n_warmup_steps": 0}
    assert sampler.kwargs == {"sampler_type": "tpe", "seed": None, "n_startup_trials": 10, "n_warmup_steps": 0}


def test_a_configuration_without_hpo_runs_zero_trials_on_zero_jobs(fake):
    hpo.HPORunner(config()).run(lambda p: [0.0])
    assert fake.calls[1] == ("run", (0, 0, None), {})
    hpo.HPORunner(config(run={"n_trials": 7, "n_jobs": 3, "timeout_seconds": 60})).run(lambda p: [0.0])
    assert fake.calls[4] == ("run", (7, 3, 60), {})


@pytest.mark.parametrize(
    "study, pruner, sampler, storage, load",
    [
        ({"pruner": {"pruner_type": "nop"}, "sampler": {"sampler_type": "random", "seed": 42},
          "storage": "sqlite:///x.db", "load_if_exists": True},
         {"pruner_type": "none"}, {"sampler_type": "random", "seed": 42}, "sqlite:///x.db", True),
        ({"pruner": {"pruner_type": "hyperband_pruner", "min_resource": 2, "reduction_factor": 4},
          "sampler": {"sampler_type": "tpe", "n_startup_trials": 3, "n_warmup_steps": 1, "seed": 0}},
         {"pruner_type": "hyperband", "min_resource": 2, "reduction_factor": 4.0},
         {"sampler_type": "tpe", "seed": 0, "n_startup_trials": 3, "n_warmup_steps": 1}, None, False),
        ({"pruner": {"pruner_type": "successive_halving"}, "sampler": {"sampler_type": "cma_es"}, "storage": None},
         {"pruner_type": "successive_halving", "min_resource": 1, "reduction_factor": 3.0},
         {"sampler_type": "cma_es", "seed": None}, None, False),
        ({"pruner": {"pruner_type": "median_pruner", "n_warmup_steps": 4}, "sampler": {"sampler_type": "grid", "seed": 5}},
         {"pruner_type": "median", "n_startup_trials": 5, "n_warmup_steps": 4},
         {"sampler_type": "grid", "seed": 5}, None, False),
    ],
)
def test_sampler_pruner_seed_storage_and_load_if_exists_reach_the_optimiser(fake, study, pruner, sampler, storage, load):
    hpo.HPORunner(config(study=study)).run(lambda p: [0.0])
    _, args, kwargs = fake.calls[0]
    assert args[4].kwargs == pruner
    assert args[5].kwargs == sampler
    assert args[6] == storage
    assert kwargs == {"load_if_exists": load}


def test_a_bad_search_space_is_refused_before_anything_is_imported_or_called(fake):
    bad = {"ok": {"type": "uniform", "low": 0, "high": 1}, "lr": {"type": "uniform", "low": 0.1, "high": 0.01},
           "n": {"type": "int_uniform", "low": 1, "high": 10, "step": 0}}
    with pytest.raises(ValueError, match=r"^lr: Uniform: low \(0.1\) must be < high \(0.01\)$"):
        hpo.HPORunner(config(bad)).run(lambda p: [0.0])
    assert fake.calls == []


@pytest.mark.parametrize("where", ["init", "run", "collect"])
def test_exceptions_of_the_optimiser_pass_through_unchanged(fake, where):
    class Custom(Exception):
        pass

    error = Custom("from the optimiser")
    fake.raise_in[where] = error
    with pytest.raises(Custom) as caught:
        hpo.HPORunner(config()).run(lambda p: [0.0])
    assert caught.value is error


def test_a_missing_optimiser_module_raises_the_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "vesk_hpo.optuna_runner", None)
    with pytest.raises(ImportError):
        hpo.HPORunner(config()).run(lambda p: [0.0])


# The best trial follows the direction handed to the optimiser (a "minimize" study used to report
# its largest value); equal values go to the later trial; a trial without a number never wins
# over one with a number.
@pytest.mark.parametrize(
    "objective, items, best",
    [
        (SINGLE_MIN, [item(0, [3.0]), item(1, [1.0]), item(2, [2.0])], 1),
        (SINGLE_MAX, [item(0, [3.0]), item(1, [1.0]), item(2, [2.0])], 0),
        (SINGLE_MIN, [item(0, [1.0]), item(1, [1.0])], 1),
        (SINGLE_MAX, [item(0, [2.0]), item(1, [math.nan]), item(2, [])], 0),
        (SINGLE_MIN, [item(0, [math.nan]), item(1, [5.0]), item(2, [math.nan])], 1),
        (SINGLE_MIN, [item(0, [], "COMPLETE"), item(1, [math.nan])], 1),
        (SINGLE_MIN, [item(0, [-5.0], "pruned"), item(1, [-9.0], "FAIL"), item(2, [4.0], "COMPLETE")], 2),
        ({"type": "multi", "directions": ["minimize"]}, [item(0, [1.0]), item(1, [0.5])], 1),
        (SINGLE_MIN, [item(0, [1.0], "fail")], None),
    ],
)
def test_best_trial_follows_the_objective_direction(fake, objective, items, best):
    fake.results = items
    result = hpo.HPORunner(config(objective=objective)).run(lambda p: [0.0])
    assert (result["best_trial"] and result["best_trial"]["trial_id"]) == best
    assert result["pareto_front"] is None


def test_result_dictionaries(fake):
    fake.results = [item(4, [1.0, 2.0], params={"b": 1, "a": [1.5, {"z": None, "y": True}]}, duration_ms=12),
                    item(5, [2.0, 1.0], "RUNNING"), item(6, [0.5, 0.5]), item(7, [9.0, 9.0], "Complete")]
    result = hpo.HPORunner(config(objective={"type": "multi", "directions": ["maximize", "maximize"]})).run(lambda p: [0.0])
    assert list(result) == ["best_trial", "all_trials", "param_importances", "pareto_front", "elapsed_ms", "n_complete"]
    assert result["best_trial"] is None
    assert result["param_importances"] == {}
    assert isinstance(result["elapsed_ms"], int) and result["elapsed_ms"] >= 0
    assert result["n_complete"] == 2
    first = result["all_trials"][0]
    assert list(first) == ["trial_id", "params", "values", "state", "duration_ms", "intermediate_values"]
    assert first == {"trial_id": 4, "params": {"a": [1.5, {"y": True, "z": None}], "b": 1}, "values": [1.0, 2.0],
                     "state": "complete", "duration_ms": 12, "intermediate_values": []}
    assert list(first["params"]) == ["a", "b"]
    assert [t["state"] for t in result["all_trials"]] == ["complete", "running", "complete", "fail"]
    assert result["pareto_front"] == [{"trial_id": 4, "params": {"a": [1.5, {"y": True, "z": None}], "b": 1},
                                       "objectives": [1.0, 2.0]}]
    assert list(result["pareto_front"][0]) == ["trial_id", "params", "objectives"]


def test_a_multi_objective_without_directions_has_neither_best_trial_nor_front(fake):
    fake.results = [item(0, [1.0]), item(1, [])]
    result = hpo.HPORunner(config(objective={"type": "multi", "directions": []})).run(lambda p: [0.0])
    assert result["best_trial"] is None and result["pareto_front"] is None and result["n_complete"] == 2


@pytest.mark.parametrize(
    "bad, error, message",
    [
        ({k: v for k, v in item(0, [1.0]).items() if k != "values"}, KeyError, "values"),
        ({**item(0, [1.0]), "trial_id": 2**31}, OverflowError, None),
        ({**item(0, [1.0]), "trial_id": "0"}, TypeError, None),
        ({**item(0, [1.0]), "state": 1}, TypeError, None),
        ({**item(0, [1.0]), "values": "1"}, TypeError, None),
        ({**item(0, [1.0]), "duration_ms": -1}, OverflowError, None),
        ({**item(0, [1.0]), "params": [1]}, TypeError, None),
        (item(0, [1.0], params={"x": math.nan}), ValueError, "^non-finite number$"),
        (item(0, [1.0], params={"x": [math.inf]}), ValueError, "^non-finite number$"),
        (item(0, [1.0], params={"x": (1, 2)}), TypeError, "^unsupported type: tuple$"),
        (item(0, [1.0], params={"x": {1, 2}}), TypeError, "^unsupported type: set$"),
        (item(0, [1.0], params={"x": b"1"}), TypeError, "^unsupported type: bytes$"),
        (item(0, [1.0], params={"x": {1: 2}}), TypeError, "'int' object cannot be converted to 'PyString'"),
    ],
)
def test_a_bad_item_of_the_results_ends_the_run_with_its_exception(fake, bad, error, message):
    fake.results = [item(1, [0.0]), bad]
    with pytest.raises(error, match=message):
        hpo.HPORunner(config()).run(lambda p: [0.0])


def test_parameter_values_convert_as_json(fake):
    class Index:
        def __index__(self):
            return 7

    class Real:
        def __float__(self):
            return 2.5

    fake.results = [item(0, [1.0], params={"big": 2**70, "u": 2**63, "i": Index(), "f": Real(), "t": True,
                                           "n": None, "s": "x", "neg": -3})]
    params = hpo.HPORunner(config()).run(lambda p: [0.0])["all_trials"][0]["params"]
    assert params == {"big": 1.1805916207174113e21, "f": 2.5, "i": 7, "n": None, "neg": -3, "s": "x", "t": True,
                      "u": 9.223372036854776e18}
    assert type(params["big"]) is float and type(params["u"]) is float and type(params["t"]) is bool


def test_self_referential_parameters_end_in_recursion_error(fake):
    loop = []
    loop.append(loop)
    nested = {}
    nested["me"] = nested
    for value in (loop, nested):
        fake.results = [item(0, [1.0], params={"x": value})]
        with pytest.raises(RecursionError):
            hpo.HPORunner(config()).run(lambda p: [0.0])


def test_collect_results_must_be_a_sequence_of_items(fake):
    fake.results = "not a list"
    with pytest.raises(TypeError):
        hpo.HPORunner(config()).run(lambda p: [0.0])


def test_the_objective_may_use_the_same_runner_again(fake):
    fake.raise_in["call_objective"] = True
    runner = hpo.HPORunner(config())
    seen = []

    def objective(params):
        seen.append(repr(runner))
        if len(seen) == 1:
            seen.append(runner.run(objective)["n_complete"])
        return [0.0]

    runner.run(objective)
    assert seen == ["HPORunner(study=s, n_trials=0, n_jobs=0)", "HPORunner(study=s, n_trials=0, n_jobs=0)", 0]


# ---------------------------------------------------------------------------------------------
# Construction, repr, the module's surface
# ---------------------------------------------------------------------------------------------

def test_repr_and_signatures():
    assert repr(hpo.HPORunner(config())) == "HPORunner(study=s, n_trials=0, n_jobs=0)"
    assert repr(hpo.HPORunner(config(run={}))) == "HPORunner(study=s, n_trials=50, n_jobs=1)"
    assert str(inspect.signature(hpo.HPORunner)) == "(config)"
    assert str(inspect.signature(hpo.HPORunner.run)) == "(self, /, objective_fn)"
    assert str(inspect.signature(hpo.py_validate_search_space)) == "(def_json)"
    assert "best_trial / all_trials / pareto_front / param_importances" in hpo.HPORunner.run.__doc__
    assert hpo.__version__ == "0.1.1"
    names = [n for n in vars(hpo) if not n.startswith("__") or n == "__version__"]
    assert names[0] == "HPORunner" and names[-2:] == ["py_validate_search_space", "__version__"]


@pytest.mark.parametrize(
    "value, error, message",
    [
        ([], TypeError, "argument 'config': 'list' object cannot be converted to 'PyDict'"),
        ({"study": STUDY}, ValueError, "^invalid config: missing field `search_space` at line 1 column 55$"),
        ({**config(), "study": {"study_name": "s", "direction": "MINIMIZE"}}, ValueError,
         "^invalid config: unknown variant `MINIMIZE`, expected `minimize` or `maximize` at line 1 column 53$"),
        ({**config(), "x": math.nan}, ValueError, "^invalid config: "),
        ({**config(), "x": object()}, TypeError, "not JSON serializable"),
    ],
)
def test_construction_refuses_bad_configs(value, error, message):
    with pytest.raises(error, match=message):
        hpo.HPORunner(value)


def test_the_search_space_is_not_validated_at_construction():
    hpo.HPORunner(config({"lr": {"type": "uniform", "low": 1, "high": 0}}))


def test_unknown_keys_warn_once_with_the_path():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        hpo.HPORunner({**config(study={"load_if_exist": True}), "hpo": {"n_trial": 3}})
    assert len(caught) == 1 and caught[0].category is UserWarning
    text = str(caught[0].message)
    assert text.startswith("HPORunner: unknown keys ignored") or text.startswith("HPORunner: unknown key")
    assert "'config.study.load_if_exist'" in text and "'config.hpo.n_trial'" in text
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        hpo.HPORunner(config())


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"type": "uniform", "low": 0.5, "high": 0.1}', r"^Uniform: low \(0.5\) must be < high \(0.1\)$"),
        ('{"type": "log_uniform", "low": 0.0, "high": 1}', r"^LogUniform: low \(0\) must be > 0$"),
        ('{"type": "int_uniform", "low": 1, "high": 10, "step": 0}', r"^IntUniform: step \(0\) must be > 0$"),
        ('{"type": "int_uniform", "low": 10, "high": 10, "step": 0}', r"^IntUniform: low \(10\) must be < high \(10\)$"),
        ('{"type": "choice", "choices": []}', "^Choice: choices must not be empty$"),
        ('{"type": "discrete", "choices": []}', "^Discrete: choices must not be empty$"),
        ('{"type": "categorical", "choices": []}', "^Categorical: choices must not be empty$"),
        ("not json", "^invalid: "),
        ('{"type": "uniform", "low": 0, "high": 1} x', "^invalid: trailing characters"),
    ],
)
def test_py_validate_search_space(text, message):
    with pytest.raises(ValueError, match=message):
        hpo.py_validate_search_space(text)


def test_py_validate_search_space_accepts_a_valid_definition_and_only_text():
    assert hpo.py_validate_search_space('{"type": "uniform", "low": 0, "high": 1}') is True
    assert hpo.py_validate_search_space('{"high": 9, "type": "int_uniform", "low": 1}') is True
    with pytest.raises(TypeError):
        hpo.py_validate_search_space({"type": "uniform", "low": 0, "high": 1})


# ---------------------------------------------------------------------------------------------
# Whole studies on real Optuna
# ---------------------------------------------------------------------------------------------

optuna = pytest.importorskip("optuna")
optuna.logging.set_verbosity(optuna.logging.WARNING)

SPACE = {"x": {"type": "uniform", "low": -2.0, "high": 2.0},
         "n": {"type": "int_uniform", "low": 0, "high": 8, "step": 2},
         "lr": {"type": "log_uniform", "low": 1e-4, "high": 1e-1},
         "c": {"type": "categorical", "choices": ["a", "b", "c"]}}


def quadratic(params):
    return [(params["x"] - 0.5) ** 2 + params["n"] + math.log10(params["lr"]) + {"a": 0, "b": 1, "c": 2}[params.get("c", "a")]]


def run_study(search_space=None, objective=None, study=None, run=None, fn=quadratic):
    return hpo.HPORunner(config(search_space if search_space is not None else SPACE, objective or SINGLE_MIN,
                                study, run or {"n_trials": 12, "n_jobs": 1})).run(fn)


def trials_of(result):
    return [(t["trial_id"], t["state"], t["params"], t["values"]) for t in result["all_trials"]]


def test_pruner_and_sampler_configs_default_every_field_and_read_the_configurations_spellings():
    from vesk_hpo.types import PrunerConfig, SamplerConfig

    assert PrunerConfig() == PrunerConfig("median", 5, 0, 1, 3.0)
    assert SamplerConfig() == SamplerConfig("tpe", None, 10, 0)
    for spelling, kind in [("median_pruner", "median"), ("hyperband_pruner", "hyperband"), ("nop", "none"),
                           ("nop_pruner", "none"), ("successive_halving_pruner", "successive_halving")]:
        assert PrunerConfig(pruner_type=spelling).pruner_type == kind
    with pytest.raises(ValueError, match="unknown pruner_type 'MEDIAN'"):
        PrunerConfig(pruner_type="MEDIAN")
    with pytest.raises(ValueError, match="unknown sampler_type 'cmaes'"):
        SamplerConfig(sampler_type="cmaes")


def test_a_non_callable_objective_is_refused_by_name():
    with pytest.raises(TypeError, match="objective_fn must be callable, not int"):
        run_study(fn=3)


@pytest.mark.parametrize("sampler", ["tpe", "random", "cma_es"])
def test_a_seeded_study_run_twice_gives_identical_trials(sampler):
    study = {"sampler": {"sampler_type": sampler, "seed": 11, **({"n_startup_trials": 4} if sampler == "tpe" else {})}}
    space = SPACE if sampler != "cma_es" else {k: SPACE[k] for k in ("x", "n", "lr")}
    first, second = run_study(space, study=study), run_study(space, study=study)
    assert trials_of(first) == trials_of(second)
    assert len(first["all_trials"]) == 12 and first["n_complete"] == 12
    assert trials_of(run_study(space, study={"sampler": {"sampler_type": sampler, "seed": 12}})) != trials_of(first)


def test_seeded_parallel_studies_are_reproducible():
    # Each trial sleeps a random time, so trials finish in a different order on every run.
    def sleepy(params):
        time.sleep(random.uniform(0.0, 0.02))
        return quadratic(params)

    study = {"sampler": {"sampler_type": "tpe", "seed": 3, "n_startup_trials": 4}}
    runs = [run_study(study=study, run={"n_trials": 14, "n_jobs": 2}, fn=sleepy) for _ in range(2)]
    assert trials_of(runs[0]) == trials_of(runs[1])
    assert [t["trial_id"] for t in runs[0]["all_trials"]] == list(range(14))


def test_the_search_space_order_decides_the_values_drawn():
    u = {"type": "uniform", "low": 0.0, "high": 1.0}
    study = {"sampler": {"sampler_type": "random", "seed": 5}}
    ab = run_study({"a": u, "b": u}, study=study, run={"n_trials": 1, "n_jobs": 1}, fn=lambda p: [0.0])
    ba = run_study({"b": u, "a": u}, study=study, run={"n_trials": 1, "n_jobs": 1}, fn=lambda p: [0.0])
    assert ab["all_trials"][0]["params"]["a"] == ba["all_trials"][0]["params"]["b"]
    assert ab["all_trials"][0]["params"]["b"] == ba["all_trials"][0]["params"]["a"]


def test_best_trial_of_a_minimize_study_is_its_smallest_value():
    result = run_study(study={"sampler": {"sampler_type": "random", "seed": 1}})
    values = [t["values"][0] for t in result["all_trials"]]
    assert result["best_trial"]["values"][0] == min(values)
    assert hpo.HPORunner(config(SPACE, SINGLE_MAX, {"sampler": {"sampler_type": "random", "seed": 1}},
                                {"n_trials": 12})).run(quadratic)["best_trial"]["values"][0] == max(values)


def test_choices_that_compare_equal_are_reported_as_given():
    space = {"v": {"type": "choice", "choices": [1, 1.0, True, None, [1, 2]]}}
    study = {"sampler": {"sampler_type": "grid", "seed": 0}}
    seen = []
    result = run_study(space, study=study, run={"n_trials": 5, "n_jobs": 1}, fn=lambda p: seen.append(p["v"]) or [0.0])
    reported = [t["params"]["v"] for t in result["all_trials"]]
    assert sorted(map(repr, reported)) == sorted(map(repr, [1, 1.0, True, None, [1, 2]]))
    assert [repr(v) for v in seen] == [repr(v) for v in reported]


@pytest.mark.parametrize("seed, n_jobs", [(None, 1), (4, 1), (4, 2)])
def test_a_grid_sampler_enumerates_the_grid_and_refuses_a_float_range(seed, n_jobs):
    space = {"n": {"type": "int_uniform", "low": 0, "high": 6, "step": 3}, "d": {"type": "discrete", "choices": [0.5, 2.0]}}
    result = run_study(space, study={"sampler": {"sampler_type": "grid", "seed": seed}},
                       run={"n_trials": 20, "n_jobs": n_jobs}, fn=lambda p: [p["n"] * p["d"]])
    assert sorted((t["params"]["n"], t["params"]["d"]) for t in result["all_trials"]) == [
        (0, 0.5), (0, 2.0), (3, 0.5), (3, 2.0), (6, 0.5), (6, 2.0)]
    with pytest.raises(ValueError, match="'x'.*float range"):
        run_study({**space, "x": SPACE["x"]}, study={"sampler": {"sampler_type": "grid"}})


def reporting(params, trial):
    for step in range(5):
        trial.report(params["x"], step)
        if trial.should_prune():
            raise optuna.TrialPruned()
    return [params["x"]]


@pytest.mark.parametrize("pruner, pruned", [({"pruner_type": "median", "n_startup_trials": 2}, True),
                                            ({"pruner_type": "none"}, False)])
def test_the_configured_pruner_acts_on_an_objective_that_takes_the_trial(pruner, pruned):
    study = {"sampler": {"sampler_type": "random", "seed": 2}, "pruner": pruner}
    result = run_study({"x": SPACE["x"]}, SINGLE_MAX, study, {"n_trials": 15, "n_jobs": 1}, fn=reporting)
    states = [t["state"] for t in result["all_trials"]]
    assert ("pruned" in states) is pruned


@pytest.mark.parametrize("seed", [None, 9])
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_an_objective_error_reaches_the_caller_unchanged(seed, n_jobs):
    class Custom(Exception):
        pass

    error = Custom("from the objective")
    calls = []

    def failing(params):
        calls.append(params)
        if len(calls) == 3:
            raise error
        return [params["x"]]

    with pytest.raises(Custom) as caught:
        run_study({"x": SPACE["x"]}, study={"sampler": {"sampler_type": "random", "seed": seed}},
                  run={"n_trials": 10, "n_jobs": n_jobs}, fn=failing)
    assert caught.value is error
    assert len(calls) < 10


def test_a_configuration_without_hpo_is_refused_with_what_to_set():
    with pytest.raises(ValueError, match="n_jobs is 0: set hpo.n_jobs"):
        hpo.HPORunner(config(SPACE, SINGLE_MIN)).run(quadratic)


@pytest.mark.parametrize("seed", [2**32, 2**63])
def test_a_seed_outside_optunas_range_is_refused_with_what_to_set(seed):
    with pytest.raises(ValueError, match="set study.sampler.seed to a value from 0 to 4294967295"):
        run_study(study={"sampler": {"sampler_type": "tpe", "seed": seed}})


def test_a_reduction_factor_optuna_cannot_take_is_refused():
    with pytest.raises(ValueError, match="reduction_factor 2.5"):
        run_study(study={"pruner": {"pruner_type": "hyperband", "reduction_factor": 2.5}})


def test_a_multi_objective_study_reports_its_front():
    space = {"x": {"type": "uniform", "low": 0.0, "high": 1.0}}
    result = run_study(space, {"type": "multi", "directions": ["maximize", "maximize"]},
                       {"sampler": {"sampler_type": "random", "seed": 4}}, {"n_trials": 10},
                       fn=lambda p: [p["x"], 1.0 - p["x"]])
    assert result["best_trial"] is None
    assert len(result["pareto_front"]) == 10  # x against 1 - x: nothing dominates anything


def test_storage_loading_and_the_direction_check(tmp_path):
    url = f"sqlite:///{tmp_path / 'study.db'}?timeout=60"
    study = {"study_name": "shared", "storage": url, "load_if_exists": True,
             "sampler": {"sampler_type": "random", "seed": 1}}
    run_study(study=study, run={"n_trials": 3, "n_jobs": 1})
    assert len(run_study(study=study, run={"n_trials": 2, "n_jobs": 1})["all_trials"]) == 5
    with pytest.raises(optuna.exceptions.DuplicatedStudyError):
        run_study(study={**study, "load_if_exists": False})
    # Optuna keeps the stored direction silently; the runner refuses the mismatch instead.
    with pytest.raises(ValueError, match=r"has the directions \['minimize'\].*asks for \['maximize'\]"):
        hpo.HPORunner(config(SPACE, SINGLE_MAX, study, {"n_trials": 1})).run(quadratic)


WORKER = textwrap.dedent("""
    import sys
    from vesk_quant._native import hpo
    space = {"x": {"type": "uniform", "low": -1.0, "high": 1.0}}
    config = {"study": {"study_name": "shared", "direction": "minimize", "storage": sys.argv[1],
                        "load_if_exists": True, "sampler": {"sampler_type": "random", "seed": int(sys.argv[2])}},
              "search_space": space, "objective": {"type": "single", "direction": "minimize"},
              "hpo": {"n_trials": int(sys.argv[3]), "n_jobs": 1}}
    result = hpo.HPORunner(config).run(lambda p: [p["x"] ** 2])
    print(len(result["all_trials"]))
""")


def test_two_processes_run_one_study_on_a_sqlite_file(tmp_path):
    url = f"sqlite:///{tmp_path / 'study.db'}?timeout=60"
    workers = [subprocess.Popen([sys.executable, "-c", WORKER, url, str(seed), "6"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for seed in (1, 2)]
    for worker in workers:
        out, err = worker.communicate(timeout=300)
        assert worker.returncode == 0, err
    out = subprocess.run([sys.executable, "-c", WORKER, url, "3", "0"], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "12"
