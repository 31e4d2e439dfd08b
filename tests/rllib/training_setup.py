"""The example job scaled down for two cores, and the environment the RLlib tests train on."""
import copy
import math
from pathlib import Path

from vesk_quant import distributed, features

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "distributed.toml"

BARS = [
    {
        "timestamp": 60000 * i,
        "open": 100 + math.sin(i),
        "high": 101 + math.sin(i),
        "low": 99 + math.sin(i),
        "close": 100 + math.sin(i / 3) * 5,
        "volume": 10.0 + i % 7,
    }
    for i in range(60)
]
# Episodes of 59 steps over the 60 bars, so that a tiny batch already holds finished episodes.
ENV_CONFIG = {
    "market_data": BARS,
    "action_space": {"type": "discrete", "n_quantity_bins": 2},
    "observation": features.ohlcv(window=4),
}
EPISODE_LENGTH = len(BARS) - 1


def example_config():
    return distributed.DistributedRunner.from_toml_file(str(EXAMPLE)).to_dict()


def scaled_down(checkpoint_dir, **sections):
    """The example job cut to two cores and seconds: one env runner, tiny batches and network.

    ``sections`` maps a section name to the keys to change in it.
    """
    config = example_config()
    config["cluster"].update(num_workers=1, num_cpus_per_worker=1, object_store_memory_gb=0.1)
    config["resources"].update(num_envs_per_worker=1, rollout_fragment_length=64, train_batch_size=128,
                               sgd_minibatch_size=64, num_sgd_iter=1)
    config["algorithm"]["hparams"]["model"] = {"fcnet_hiddens": [16, 16]}
    config["fault_tolerance"].update(checkpoint_dir=str(checkpoint_dir))
    for section, values in sections.items():
        config[section].update(copy.deepcopy(values))
    return distributed.DistributedRunner(config)

