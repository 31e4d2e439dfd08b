"""Sampler and pruner settings of a study, as the study configuration gives them.

Every field has a default, so ``PrunerConfig()`` and ``SamplerConfig()`` are the configuration's
own defaults (a median pruner, a TPE sampler without a seed).
"""

from __future__ import annotations

from dataclasses import dataclass

# Optuna seeds numpy's generator, which takes 0 .. 2**32 - 1.
MAX_SEED = 2**32 - 1

SAMPLER_TYPES = ("tpe", "random", "cma_es", "grid")

# Each accepted spelling and the kind it names, as the study configuration reads them.
PRUNER_SPELLINGS = {
    "median": "median",
    "median_pruner": "median",
    "hyperband": "hyperband",
    "hyperband_pruner": "hyperband",
    "successive_halving": "successive_halving",
    "successive_halving_pruner": "successive_halving",
    "none": "none",
    "nop": "none",
    "nop_pruner": "none",
}


@dataclass(frozen=True)
class SamplerConfig:
    """How trials are sampled.

    ``sampler_type``: "tpe", "random", "cma_es" (needs the ``cmaes`` package) or "grid" (every
    parameter must be enumerable: an integer range or a list of choices).
    ``seed``: makes a study reproducible, at any ``n_jobs``; 0 .. 2**32 - 1.
    ``n_startup_trials``: random trials before TPE starts modelling.
    ``n_warmup_steps``: kept from the configuration, but TPE has no counterpart in Optuna, so it
    changes nothing (pruning warm-up is the pruner's ``n_warmup_steps``).
    """

    sampler_type: str = "tpe"
    seed: int | None = None
    n_startup_trials: int = 10
    n_warmup_steps: int = 0

    def __post_init__(self) -> None:
        if self.sampler_type not in SAMPLER_TYPES:
            raise ValueError(
                f"unknown sampler_type {self.sampler_type!r}: expected one of {', '.join(SAMPLER_TYPES)}"
            )
        if self.seed is not None and not 0 <= self.seed <= MAX_SEED:
            raise ValueError(
                f"sampler seed {self.seed} is outside Optuna's range: set study.sampler.seed "
                f"to a value from 0 to {MAX_SEED} (2**32 - 1)"
            )


@dataclass(frozen=True)
class PrunerConfig:
    """When unpromising trials are stopped early.

    Pruning only happens when the objective takes a second argument (the Optuna trial), reports
    intermediate values with ``trial.report(value, step)`` and asks ``trial.should_prune()``.

    ``pruner_type``: "median", "hyperband", "successive_halving" or "none" (the configuration's
    other spellings such as "median_pruner" or "nop" are accepted and normalised).
    ``n_startup_trials`` / ``n_warmup_steps``: the median pruner's settings.
    ``min_resource`` / ``reduction_factor``: Hyperband's and successive halving's; Optuna takes
    the reduction factor as a whole number of at least 2.
    """

    pruner_type: str = "median"
    n_startup_trials: int = 5
    n_warmup_steps: int = 0
    min_resource: int = 1
    reduction_factor: float = 3.0

    def __post_init__(self) -> None:
        kind = PRUNER_SPELLINGS.get(self.pruner_type)
        if kind is None:
            raise ValueError(
                f"unknown pruner_type {self.pruner_type!r}: expected one of {', '.join(PRUNER_SPELLINGS)}"
            )
        object.__setattr__(self, "pruner_type", kind)
