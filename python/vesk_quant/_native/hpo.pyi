from typing import Any

# Pareto front and hypervolume. Directions are "minimize"/"min" or "maximize"/"max"; trial states
# are "complete"/"COMPLETE" (or absent), "running"/"RUNNING", "pruned"/"PRUNED", anything else fail.
def py_compute_pareto_front(trials: list[dict[str, Any]], directions: list[str]) -> list[dict[str, Any]]: ...
def py_compute_hypervolume(
    points: list[dict[str, Any]], directions: list[str], reference_point: list[float]
) -> float: ...

def __getattr__(name: str) -> Any: ...
