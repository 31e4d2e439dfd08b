"""Demo step: hyper-parameter studies over the moving-average rule, driven through Optuna.

A seeded single-objective study picks the two moving-average lengths that maximise the deflated
Sharpe ratio of the walk-forward aggregate; a two-objective study trades the mean out-of-sample
return against the worst drawdown and prints its Pareto front and hypervolume.
"""
import math
from collections.abc import Callable
from typing import Any

from vesk_quant import hpo
from vesk_quant import walk_forward as wf

TRIALS = 30
SEARCH_SPACE = {"fast": {"type": "int_uniform", "low": 3, "high": 30},
                "slow": {"type": "int_uniform", "low": 40, "high": 160, "step": 10}}


def _prefix_sums(prices: list[float]) -> list[float]:
    sums = [0.0]
    for p in prices:
        sums.append(sums[-1] + p)
    return sums


def _fold_metrics(prices: list[float], sums: list[float], folds: list[dict[str, Any]], fast: int,
                  slow: int) -> list[dict[str, Any]]:
    """Out-of-sample return, Sharpe ratio and drawdown of the rule in every test window."""
    out = []
    for fold in folds:
        returns = []
        for i in range(max(fold["test_idx"][0], slow + 1), fold["test_idx"][-1] + 1):
            long = (sums[i] - sums[i - fast]) / fast > (sums[i] - sums[i - slow]) / slow
            returns.append(prices[i] / prices[i - 1] - 1.0 if long else 0.0)
        mean = sum(returns) / len(returns)
        std = math.sqrt(sum((r - mean) ** 2 for r in returns) / max(len(returns) - 1, 1))
        equity = peak = 1.0
        drawdown = 0.0
        for r in returns:
            equity *= 1.0 + r
            peak = max(peak, equity)
            drawdown = min(drawdown, equity / peak - 1.0)
        out.append({"test_return": equity - 1.0, "test_sharpe": mean / std * math.sqrt(252) if std > 0 else 0.0,
                    "test_max_drawdown": drawdown})
    return out


def _study(name: str, objective: dict[str, Any], seed: int) -> hpo.HPORunner:
    return hpo.HPORunner({
        "study": {"study_name": name, "direction": "maximize",
                  "sampler": {"sampler_type": "tpe", "seed": seed, "n_startup_trials": 10}},
        "search_space": SEARCH_SPACE,
        "objective": objective,
        "hpo": {"n_trials": TRIALS, "n_jobs": 1},
    })


# Called once per trial of the single-objective study with its parameters, per-fold metrics and
# objective value (the tracking step keeps each as a run directory).
TrialCallback = Callable[[dict[str, Any], list[dict[str, Any]], float], None]


def run_studies(prices: list[float], folds: list[dict[str, Any]],
                on_trial: TrialCallback | None = None) -> tuple[dict[str, Any], float]:
    """Runs both studies; returns the best parameters of the single-objective one and its value."""
    import optuna

    optuna.logging.set_verbosity(optuna.logging.WARNING)
    sums = _prefix_sums(prices)

    def deflated_sharpe(params: dict[str, Any]) -> list[float]:
        per_fold = _fold_metrics(prices, sums, folds, params["fast"], params["slow"])
        metrics = wf.py_aggregate_folds(per_fold)
        value = wf.py_deflated_sharpe(metrics["mean_oos_sharpe"], TRIALS, max(metrics["std_oos_sharpe"], 1e-3))
        if on_trial is not None:
            on_trial(params, per_fold, value)
        return [value]

    single = _study("ma-deflated-sharpe", {"type": "single", "direction": "maximize"}, seed=7)
    result = single.run(deflated_sharpe)
    best = result["best_trial"]
    print(f"{single}: {result['n_complete']} complete trials in {result['elapsed_ms']} ms")
    print(f"  best trial {best['trial_id']}: fast={best['params']['fast']} slow={best['params']['slow']} "
          f"deflated Sharpe {best['values'][0]:.4f}")

    def return_and_drawdown(params: dict[str, Any]) -> list[float]:
        per_fold = _fold_metrics(prices, sums, folds, params["fast"], params["slow"])
        return [sum(f["test_return"] for f in per_fold) / len(per_fold),
                min(f["test_max_drawdown"] for f in per_fold)]

    directions = ["maximize", "maximize"]  # more return, and a drawdown closer to zero
    multi = _study("ma-return-vs-drawdown", {"type": "multi", "directions": directions}, seed=11)
    front = multi.run(return_and_drawdown)["pareto_front"]
    print(f"\n{multi}: Pareto front of mean OOS return against worst drawdown ({len(front)} points)")
    for point in sorted(front, key=lambda p: p["objectives"][0]):
        ret, dd = point["objectives"]
        print(f"  trial {point['trial_id']:>2}: fast={point['params']['fast']:>2} slow={point['params']['slow']:>3} "
              f"return {ret:>7.2%}  drawdown {dd:>7.2%}")
    reference = [-0.5, -1.0]
    volume = hpo.py_compute_hypervolume(front, directions, reference)
    print(f"  hypervolume against reference {reference}: {volume:.6f}")
    return best["params"], best["values"][0]
