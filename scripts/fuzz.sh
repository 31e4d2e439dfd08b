#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang in build/fuzz, seeds each corpus from the test
# data, runs every target for a fixed time and prints executions and findings per target.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]. Exits 1 when anything was found.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
dir=build/fuzz
CMAKE=.venv/bin/cmake
[ -x "$CMAKE" ] || CMAKE=cmake

# libFuzzer ships with clang's compiler-rt; the readers need a clang that knows C++23's <expected>.
pick_clang() {
  for v in 22 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null && [ -e "$(clang++-$v -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; then
      echo "clang++-$v"; return
    fi
  done
}
cxx=${FUZZ_CXX:-$(pick_clang)}
if [ -z "$cxx" ]; then
  echo "fuzz: installing clang-19 and libclang-rt-19-dev"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang-19 libclang-rt-19-dev >/dev/null
  cxx=clang++-19
fi

"$CMAKE" -S fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
"$CMAKE" --build "$dir" -j2

python3 fuzz/seeds.py "$dir/seeds"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json_parse walk_forward_config place_order_args cancel_order_args
                                      replace_order_args query_portfolio_args hpo_config toml_document
                                      training_checkpoint distributed_config chat_response observation_config)
summary=()
found=0
for t in "${targets[@]}"; do
  corpus=$dir/corpus/$t findings=$dir/findings/$t log=$dir/logs/$t.log
  mkdir -p "$corpus" "$findings" "$dir/logs"
  echo "== fuzz_$t for ${seconds}s"
  # A finding ends the run of its target; the input is kept under findings/.
  set +e
  "$dir/fuzz_$t" "$corpus" "$dir/seeds" -dict=fuzz/json.dict -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  count=$(find "$findings" -type f | wc -l)
  if [ "$rc" -ne 0 ] || [ "$count" -gt 0 ]; then
    found=1
    grep -E "PROPERTY BROKEN|ERROR: |SUMMARY: |^input \(" "$log" | head -n 8 || true
  fi
  summary+=("$(printf '%-22s %12s executions  %5s corpus  %3s findings  (exit %s)' "$t" "${runs:-?}" \
    "$(find "$corpus" -type f | wc -l)" "$count" "$rc")")
done
echo "== summary (${seconds}s per target; logs and findings under $dir)"
printf '%s\n' "${summary[@]}"
exit $found
