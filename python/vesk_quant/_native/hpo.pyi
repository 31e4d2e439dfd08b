from collections.abc import Callable, Sequence
from typing import Any, Self, SupportsFloat, final

# Pareto front and hypervolume. Directions are "minimize"/"min" or "maximize"/"max"; trial states
# are "complete"/"COMPLETE" (or absent), "running"/"RUNNING", "pruned"/"PRUNED", anything else fail.
def py_compute_pareto_front(trials: list[dict[str, Any]], directions: list[str]) -> list[dict[str, Any]]: ...
def py_compute_hypervolume(
    points: list[dict[str, Any]], directions: list[str], reference_point: list[float]
) -> float: ...

# ---- HPORunner, py_validate_search_space, __version__ ----

__version__: str

# The objective gets the sampled parameters (and, when it takes a second argument, the optimiser's
# trial, to report intermediate values and ask whether to prune) and returns one value per
# objective.
_Objective = Callable[[dict[str, Any]], SupportsFloat | Sequence[SupportsFloat]] | Callable[
    [dict[str, Any], Any], SupportsFloat | Sequence[SupportsFloat]
]

@final
class HPORunner:
    def __new__(cls, config: dict[str, Any]) -> Self: ...
    def run(self, objective_fn: _Objective) -> dict[str, Any]: ...

def py_validate_search_space(def_json: str) -> bool: ...
