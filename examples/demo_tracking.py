"""Demo step: every trial of the study kept as a run directory, and the chosen rule registered.

Each trial of the hyper-parameter study becomes one tracked run (its two lengths as parameters, the
per-fold out-of-sample metrics with the fold number as step, the objective, a final status). The
chosen rule is then written as a small model file, registered in the model registry, verified
against its recorded SHA-256 and promoted to production. Both live under one directory that
persists between demo runs, so the registry's numbering continues from run to run.
"""
import json
import os
import tempfile
from typing import Any

from vesk_quant import registry, tracker

OUTPUT_DIR = os.path.join(tempfile.gettempdir(), "vesk-riziz-demo")
MODEL_NAME = "ma_crossover"


class StudyRuns:
    def __init__(self, directory: str = OUTPUT_DIR) -> None:
        self.directory = directory
        self.runs_dir = os.path.join(directory, "runs")
        self.models_dir = os.path.join(directory, "models")
        self.run_dirs: list[str] = []

    def track(self, params: dict[str, Any], per_fold: list[dict[str, float]], objective: float) -> None:
        run = tracker.LocalTracker(self.runs_dir)
        for key, value in params.items():
            run.log_param(key, value)
        for fold, metrics in enumerate(per_fold):
            for key, value in metrics.items():
                run.log_metric(key, value, fold)
        run.log_metric("deflated_sharpe", objective, len(per_fold))
        run.finish("completed")
        self.run_dirs.append(run.run_dir)

    def register_best(self, params: dict[str, Any], objective: float) -> None:
        print(f"\n  {len(self.run_dirs)} trials tracked under {self.runs_dir}")
        if self.run_dirs:
            last = self.run_dirs[-1]
            print(f"  last run: {os.path.basename(last)} with {', '.join(sorted(os.listdir(last)))}")
        model_path = os.path.join(self.directory, "ma_rule.json")
        with open(model_path, "w") as f:
            json.dump({"rule": "moving_average_crossover", **params}, f)
        store = registry.LocalStorage(self.models_dir)
        models = registry.ModelRegistry(store, None)
        version = models.register(MODEL_NAME, model_path, f"deflated Sharpe {objective:.4f}")
        intact = models.verify(version["name"], version["version"])
        production = models.promote_to_production(version["name"], version["version"])
        print(f"  registered {production['name']} {production['version']} ({production['artifact_size_bytes']} bytes, "
              f"sha256 {production['artifact_hash'][:12]}..., verified: {intact}), now {production['stage']}")
        print(f"  artifact {os.path.join(store.base_dir(), production['storage_uri'])}")
        print(f"  index    {os.path.join(store.base_dir(), MODEL_NAME, 'registry.json')}")
