"""PPO learns the mean-reverting pattern better than chance. Slow and needs torch: `make test-slow`."""

import pathlib
import sys

import pytest

pytest.importorskip("stable_baselines3")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

from train_ppo import evaluate  # noqa: E402


def test_ppo_beats_a_random_policy_out_of_sample():
    returns = evaluate()
    assert returns["ppo"] > returns["random"], returns
