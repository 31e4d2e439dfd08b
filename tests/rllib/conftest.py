"""One local Ray instance for the whole RLlib suite: two CPUs and a small object store.

These tests run in .venv-rllib (Ray RLlib pins its own Gymnasium): ``make test-rllib``.
"""
import os
import sys
from pathlib import Path

import pytest

# Ray puts its nodes on the machine's network address; the tests keep every connection on the
# loopback interface. Read when Ray is imported, and inherited by the Ray processes started here.
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"

sys.path.insert(0, str(Path(__file__).resolve().parent))
from training_setup import scaled_down  # noqa: E402

from vesk_quant import rllib  # noqa: E402


@pytest.fixture(scope="session")
def ray_instance(tmp_path_factory):
    import ray

    runner = scaled_down(tmp_path_factory.mktemp("unused"))
    assert rllib.connect(runner, num_cpus=2, log_to_driver=False)
    try:
        yield ray
    finally:
        ray.shutdown()
