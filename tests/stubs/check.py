"""Checks the shipped .pyi stubs against the built extension with mypy's stubtest.

The native submodules (``_native.rl`` and the others) are attributes, not importable modules,
so they are entered into ``sys.modules`` here, in this process only, for stubtest to find.
"""
import sys
from pathlib import Path

from mypy import stubtest

import vesk_quant._native as native

SUBMODULES = ["rl", "tracker", "registry", "hpo", "walk_forward", "distributed", "llm", "trading"]


def main() -> int:
    for name in SUBMODULES:
        sys.modules[f"vesk_quant._native.{name}"] = getattr(native, name)
    sys.modules["vesk_quant._native.llm.trading"] = native.llm.trading
    allowlist = Path(__file__).with_name("allowlist.txt")
    # "vesk_quant" covers every submodule, the native ones included.
    # The project's mypy settings: the optional extras missing here (Ray) are known to be missing.
    config = Path(__file__).resolve().parents[2] / "pyproject.toml"
    args = ["vesk_quant", "--allowlist", str(allowlist), "--mypy-config-file", str(config)] + sys.argv[1:]
    return stubtest.test_stubs(stubtest.parse_options(args))


if __name__ == "__main__":
    sys.exit(main())
