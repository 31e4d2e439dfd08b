"""Demo step: a distributed-training configuration and a crash-safe checkpoint store."""
import os
import tempfile

from vesk_quant import distributed as dist
from vesk_quant.checkpoints import CheckpointStore

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "distributed.toml")


def configuration_and_checkpoint() -> None:
    runner = dist.DistributedRunner.from_toml_file(EXAMPLE)
    print(runner)
    unknown = runner.unknown_keys()
    print(f"  unknown keys: {unknown if unknown else 'none'}")
    config = runner.to_dict()
    print(f"  lr schedule: {config['resources']['lr_schedule']}, "
          f"keep {config['fault_tolerance']['keep_checkpoints_num']} checkpoints")

    # The store goes to a temporary directory here; a job would use the configured checkpoint_dir.
    with tempfile.TemporaryDirectory() as directory:
        store = CheckpointStore(directory, config["fault_tolerance"]["keep_checkpoints_num"])
        for iteration in range(1, 8):
            policy = bytes([iteration]) * 1024
            store.save(dist.py_save_checkpoint(iteration, policy, b"adam", b"\x2a"))
        latest = store.latest()
        assert latest is not None
        print(f"  saved 7 checkpoints, kept iterations {store.iterations()}; latest reloads iteration "
              f"{latest['iteration']} with {len(latest['policy_state'])} bytes of policy state")
