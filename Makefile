# Each target first runs the idempotent bootstrap, so a fresh machine needs nothing else.
VENV ?= .venv
# Ray RLlib pins its own Gymnasium and needs torch: a venv of its own (scripts/bootstrap.sh).
RLLIB_VENV ?= .venv-rllib
PY := $(VENV)/bin/python
# The CMake of the venv built the tree; its ctest reads what it wrote.
CTEST := $(VENV)/bin/ctest
BUILD_DIR = $(firstword $(wildcard build/cp3*))

.PHONY: setup demo test test-native test-python test-stubs test-rllib test-slow bench sanitize clean

setup:
	./scripts/bootstrap.sh

# The demo needs no RLlib: its set-up leaves the several-GB RLlib venv out.
demo:
	VESK_SKIP_RLLIB=1 ./scripts/bootstrap.sh
	$(PY) examples/research_workflow.py

test: setup
	$(MAKE) test-native test-python test-stubs test-rllib

test-native:
	$(CTEST) --test-dir $(BUILD_DIR) --output-on-failure -j2

test-python:
	$(PY) -m pytest -q

# Training on a local Ray instance, and the Gymnasium adapter under RLlib's pinned Gymnasium.
test-rllib:
	$(RLLIB_VENV)/bin/python -m pytest -q tests/rllib tests/python/test_gym.py

# The shipped .pyi stubs against the built extension, and the examples against the stubs.
test-stubs:
	$(PY) tests/stubs/check.py
	$(PY) -m mypy examples/

# PPO learning check (examples/train_ppo.py), kept out of `make test` and CI: stable-baselines3
# pulls in torch, a large download.
test-slow: setup
	$(PY) -m pip install -q stable-baselines3
	$(PY) -m pytest -q tests/slow

bench: setup
	@for b in bench/*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf build $(VENV)

# Debug builds under AddressSanitizer (native and Python suites); `make sanitize SAN=thread` for TSan.
SAN ?= address
sanitize: setup
	./scripts/sanitize.sh $(SAN)

# libFuzzer runs of the JSON readers (clang, build/fuzz), kept out of `make test` and CI:
# FUZZ_SECONDS per target; findings are kept under build/fuzz/findings/.
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz:
	./scripts/fuzz.sh $(FUZZ_SECONDS)
