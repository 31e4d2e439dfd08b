"""``OptunaHPO``: runs one study of ``vesk_quant.hpo.HPORunner`` on Optuna.

The runner builds it with the search space (in the configuration's key order), the objective,
the study name, the Optuna directions, a ``PrunerConfig``, a ``SamplerConfig``, the storage URL
(``None``: in memory) and ``load_if_exists``; then calls ``run(n_trials, n_jobs, timeout_seconds)``
and ``collect_results()``.

Storage: any URL Optuna's database storage takes, for example ``sqlite:///study.db?timeout=60``
(one file, several processes on one machine) or ``postgresql+psycopg2://user:password@host/db``
(many machines). Every worker runs the same configuration with ``load_if_exists`` true.
"""

from __future__ import annotations

import inspect
import math
import time
from collections.abc import Callable, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from datetime import timedelta
from typing import Any

import optuna
from optuna.distributions import BaseDistribution, CategoricalDistribution, FloatDistribution, IntDistribution
from optuna.study import StudyDirection
from optuna.trial import FrozenTrial, Trial, TrialState

from .types import MAX_SEED, PrunerConfig, SamplerConfig

__all__ = ["OptunaHPO"]

# Optuna's trial states as the runner reads them; a trial waiting in the queue has not finished.
_STATE_NAMES = {
    TrialState.RUNNING: "running",
    TrialState.WAITING: "running",
    TrialState.COMPLETE: "complete",
    TrialState.PRUNED: "pruned",
    TrialState.FAIL: "fail",
}

_CHOICE_KINDS = ("discrete", "choice", "categorical")

_DIRECTIONS = {"minimize": StudyDirection.MINIMIZE, "maximize": StudyDirection.MAXIMIZE}


class _Parameter:
    """One parameter of the search space: its Optuna distribution, and for choice kinds the
    choices themselves. Choices are suggested by index and mapped back, so choices that compare
    equal (``1``, ``1.0``, ``True``) stay distinct and come back exactly as given."""

    def __init__(self, name: str, definition: Mapping[str, Any]) -> None:
        self.name = name
        self.kind = definition["type"]
        self.choices: list[Any] | None = None
        if self.kind == "uniform":
            self.distribution: BaseDistribution = FloatDistribution(definition["low"], definition["high"])
        elif self.kind == "log_uniform":
            self.distribution = FloatDistribution(definition["low"], definition["high"], log=True)
        elif self.kind == "int_uniform":
            self.distribution = IntDistribution(definition["low"], definition["high"], step=definition.get("step", 1))
        elif self.kind in _CHOICE_KINDS:
            self.choices = list(definition["choices"])
            if not self.choices:
                raise ValueError(f"parameter {name!r}: choices must not be empty")
            self.distribution = CategoricalDistribution(list(range(len(self.choices))))
        else:
            raise ValueError(f"parameter {name!r}: unknown search-space type {self.kind!r}")

    def grid(self) -> list[Any]:
        if isinstance(self.distribution, IntDistribution):
            d = self.distribution
            return list(range(d.low, d.high + 1, d.step))
        if self.choices is not None:
            return list(range(len(self.choices)))
        raise ValueError(
            f"the grid sampler cannot enumerate parameter {self.name!r}: it is a float range "
            f"({self.kind}); use int_uniform, discrete or choice for it, or another sampler"
        )

    def suggest(self, trial: Trial) -> Any:
        d = self.distribution
        if isinstance(d, FloatDistribution):
            return trial.suggest_float(self.name, d.low, d.high, log=d.log)
        if isinstance(d, IntDistribution):
            return trial.suggest_int(self.name, d.low, d.high, step=d.step)
        assert self.choices is not None
        return self.choices[trial.suggest_categorical(self.name, list(range(len(self.choices))))]

    def reported(self, stored: Any) -> Any:
        """The value to report for what Optuna stored (an index, for choice kinds)."""
        if self.choices is not None and isinstance(stored, int) and 0 <= stored < len(self.choices):
            return self.choices[stored]
        return stored


class _GridSampler(optuna.samplers.GridSampler):
    """Optuna's grid sampler stops the study once the grid is used up, which it can only do
    inside ``Study.optimize``; in the seeded ask-and-tell loop we note it and stop ourselves."""

    exhausted = False

    def after_trial(self, study: optuna.Study, trial: FrozenTrial, state: TrialState, values: Sequence[float] | None) -> None:
        try:
            super().after_trial(study, trial, state, values)
        except RuntimeError:
            self.exhausted = True


def _open_storage(url: str | None) -> optuna.storages.BaseStorage | None:
    """Optuna's database storage for ``url``. Workers started together may all find the database
    empty and race to create its tables; the losers see the tables on a second look."""
    if url is None:
        return None
    from sqlalchemy.exc import IntegrityError, OperationalError

    attempts = 5
    for attempt in range(attempts):
        try:
            return optuna.storages.RDBStorage(url)
        except (IntegrityError, OperationalError):
            if attempt == attempts - 1:
                raise
            time.sleep(0.1 * (attempt + 1))
    raise AssertionError("unreachable")


def _check_seed(seed: int | None) -> None:
    if seed is not None and not 0 <= seed <= MAX_SEED:
        raise ValueError(
            f"sampler seed {seed} is outside Optuna's range: set study.sampler.seed to a value "
            f"from 0 to {MAX_SEED} (2**32 - 1)"
        )


def _whole_factor(config: PrunerConfig) -> int:
    factor = config.reduction_factor
    if not (math.isfinite(factor) and factor == int(factor) and factor >= 2):
        raise ValueError(
            f"reduction_factor {factor} of the {config.pruner_type} pruner: Optuna takes a whole number of at least 2"
        )
    return int(factor)


def _takes_trial(objective: Callable[..., Any]) -> bool:
    """True when the objective has a second positional parameter without a default (or *args)."""
    try:
        parameters = list(inspect.signature(objective).parameters.values())
    except (TypeError, ValueError):
        return False
    positional = [
        p for p in parameters if p.kind in (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    ]
    if len(positional) >= 2 and positional[1].default is inspect.Parameter.empty:
        return True
    return len(positional) < 2 and any(p.kind is inspect.Parameter.VAR_POSITIONAL for p in parameters)


class OptunaHPO:
    """A study over Optuna.

    ``objective_fn(params)`` returns the objective values (one float, or a list with one float per
    direction). An objective that takes a second argument receives the Optuna trial as well, so it
    can ``trial.report(value, step)`` and raise ``optuna.TrialPruned()`` when
    ``trial.should_prune()``: that is what makes the configured pruner do anything.

    With a sampler seed, a study is reproducible at any ``n_jobs``: ``n_jobs`` trials are asked at
    a time in one thread (so every sample is drawn in the same order), evaluated in parallel
    threads, and told in trial-number order. Pruning decisions that read trials of the same batch
    (Hyperband, successive halving) may still depend on timing. Without a seed, Optuna's own
    threads run the trials.
    """

    def __init__(
        self,
        search_space: Mapping[str, Mapping[str, Any]],
        objective_fn: Callable[..., Any],
        study_name: str,
        directions: Sequence[str],
        pruner_config: PrunerConfig | None = None,
        sampler_config: SamplerConfig | None = None,
        storage: str | None = None,
        load_if_exists: bool = False,
    ) -> None:
        if not callable(objective_fn):
            raise TypeError(f"objective_fn must be callable, not {type(objective_fn).__name__}")
        self._parameters = [_Parameter(name, definition) for name, definition in search_space.items()]
        self._by_name = {p.name: p for p in self._parameters}
        self._objective = objective_fn
        self._pass_trial = _takes_trial(objective_fn)
        self._study_name = study_name
        self._directions = [str(d) for d in directions]
        for direction in self._directions:
            if direction not in _DIRECTIONS:
                raise ValueError(f"unknown direction {direction!r}: expected 'minimize' or 'maximize'")
        self._pruner_config = pruner_config if pruner_config is not None else PrunerConfig()
        self._sampler_config = sampler_config if sampler_config is not None else SamplerConfig()
        self._storage = storage
        self._load_if_exists = bool(load_if_exists)
        _check_seed(self._sampler_config.seed)
        self._sampler = self._build_sampler()
        self._pruner = self._build_pruner()
        self._study: optuna.Study | None = None

    # ---- construction of Optuna's parts ----

    def _build_sampler(self) -> optuna.samplers.BaseSampler:
        config = self._sampler_config
        seed = config.seed
        if config.sampler_type == "tpe":
            return optuna.samplers.TPESampler(n_startup_trials=config.n_startup_trials, seed=seed)
        if config.sampler_type == "random":
            return optuna.samplers.RandomSampler(seed=seed)
        if config.sampler_type == "cma_es":
            return optuna.samplers.CmaEsSampler(seed=seed)
        if config.sampler_type == "grid":
            return _GridSampler({p.name: p.grid() for p in self._parameters}, seed=seed)
        raise ValueError(f"unknown sampler_type {config.sampler_type!r}")

    def _build_pruner(self) -> optuna.pruners.BasePruner:
        config = self._pruner_config
        kind = config.pruner_type
        if kind in ("median", "median_pruner"):
            return optuna.pruners.MedianPruner(n_startup_trials=config.n_startup_trials, n_warmup_steps=config.n_warmup_steps)
        if kind in ("hyperband", "hyperband_pruner"):
            return optuna.pruners.HyperbandPruner(min_resource=config.min_resource, reduction_factor=_whole_factor(config))
        if kind in ("successive_halving", "successive_halving_pruner"):
            return optuna.pruners.SuccessiveHalvingPruner(
                min_resource=config.min_resource, reduction_factor=_whole_factor(config)
            )
        if kind in ("none", "nop", "nop_pruner"):
            return optuna.pruners.NopPruner()
        raise ValueError(f"unknown pruner_type {kind!r}")

    @property
    def study(self) -> optuna.Study:
        """The Optuna study, created (or loaded) on first use."""
        if self._study is None:
            study = optuna.create_study(
                storage=_open_storage(self._storage),
                sampler=self._sampler,
                pruner=self._pruner,
                study_name=self._study_name,
                directions=[_DIRECTIONS[d] for d in self._directions],
                load_if_exists=self._load_if_exists,
            )
            # A loaded study keeps its stored directions whatever we ask for: refuse a mismatch
            # rather than optimise the wrong way.
            stored = [d.name.lower() for d in study.directions]
            if stored != self._directions:
                raise ValueError(
                    f"study {self._study_name!r} in {self._storage} has the directions {stored}, "
                    f"but the configuration asks for {self._directions}: use another study_name, "
                    f"or the stored directions"
                )
            self._study = study
        return self._study

    # ---- running ----

    def _suggest(self, trial: Trial) -> dict[str, Any]:
        return {p.name: p.suggest(trial) for p in self._parameters}

    def _evaluate(self, params: dict[str, Any], trial: Trial) -> Any:
        if self._pass_trial:
            return self._objective(params, trial)
        return self._objective(params)

    def _objective_for_optuna(self, trial: Trial) -> Any:
        return self._evaluate(self._suggest(trial), trial)

    def run(self, n_trials: int, n_jobs: int, timeout_seconds: int | None = None) -> None:
        """Runs up to ``n_trials`` trials, ``n_jobs`` at a time, for at most ``timeout_seconds``."""
        if n_jobs < 1:
            raise ValueError(
                f"n_jobs is {n_jobs}: set hpo.n_jobs to 1 or more (a configuration without an "
                f"\"hpo\" section runs with n_trials 0 and n_jobs 0)"
            )
        if n_trials < 0:
            raise ValueError(f"n_trials is {n_trials}: set hpo.n_trials to 0 or more")
        study = self.study
        if n_trials == 0:
            return
        if self._sampler_config.seed is None:
            study.optimize(self._objective_for_optuna, n_trials=n_trials, n_jobs=n_jobs, timeout=timeout_seconds)
        else:
            self._run_batches(study, n_trials, n_jobs, timeout_seconds)

    def _run_batches(self, study: optuna.Study, n_trials: int, n_jobs: int, timeout_seconds: int | None) -> None:
        """Seeded runs: every sample is drawn in this thread, in trial order, before the batch is
        evaluated; results are told in trial order. So thread timing cannot change what is drawn."""
        start = time.monotonic()
        done = 0
        with ThreadPoolExecutor(max_workers=n_jobs) as pool:
            while done < n_trials:
                if timeout_seconds is not None and time.monotonic() - start >= timeout_seconds:
                    break
                batch = []
                for _ in range(min(n_jobs, n_trials - done)):
                    trial = study.ask()
                    try:
                        params = self._suggest(trial)
                    except BaseException:
                        study.tell(trial, state=TrialState.FAIL)
                        raise
                    batch.append((trial, params))
                futures = [pool.submit(self._evaluate, params, trial) for trial, params in batch]
                first_error: BaseException | None = None
                for (trial, _), future in zip(batch, futures):
                    try:
                        value = future.result()
                    except optuna.TrialPruned:
                        study.tell(trial, state=TrialState.PRUNED)
                    except BaseException as error:  # told as failed; the first one is raised after the batch
                        study.tell(trial, state=TrialState.FAIL)
                        if first_error is None:
                            first_error = error
                    else:
                        study.tell(trial, value)
                done += len(batch)
                if first_error is not None:
                    raise first_error
                if isinstance(self._sampler, _GridSampler) and self._sampler.exhausted:
                    break

    # ---- results ----

    def _params_of(self, trial: FrozenTrial) -> dict[str, Any]:
        out = {}
        for name, stored in trial.params.items():
            parameter = self._by_name.get(name)
            out[name] = parameter.reported(stored) if parameter is not None else stored
        return out

    def collect_results(self) -> list[dict[str, Any]]:
        """One dict per trial of the study (loaded trials included), in trial-number order:
        ``trial_id`` (the trial's number), ``state``, ``values`` (``[]`` where Optuna has none),
        ``duration_ms`` (0 where Optuna has none) and ``params``."""
        if self._study is None:
            return []
        results = []
        for trial in sorted(self._study.get_trials(deepcopy=False), key=lambda t: t.number):
            duration = trial.duration  # None until the trial has finished
            results.append(
                {
                    "trial_id": trial.number,
                    "state": _STATE_NAMES.get(trial.state, "fail"),
                    "values": list(trial.values) if trial.values is not None else [],
                    "duration_ms": duration // timedelta(milliseconds=1) if duration is not None else 0,
                    "params": self._params_of(trial),
                }
            )
        return results
