"""The optimiser that ``vesk_quant.hpo.HPORunner`` hands a study to: Optuna, behind a small
contract (``optuna_runner.OptunaHPO``, ``types.PrunerConfig``, ``types.SamplerConfig``).

Optuna (and ``cmaes`` for the CMA-ES sampler) are optional: ``pip install vesk-riziz[hpo]``.
Importing this package does not import Optuna; ``vesk_hpo.optuna_runner`` does.
"""

from .types import PrunerConfig, SamplerConfig

__all__ = ["PrunerConfig", "SamplerConfig"]
