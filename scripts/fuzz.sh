#!/usr/bin/env bash
# Builds the fuzz programs of fuzz/ (clang, libFuzzer, AddressSanitizer with leak
# detection, UndefinedBehaviorSanitizer) and runs each for SECONDS from its seeds.
# Fails on any finding: a crash, a leak, undefined behaviour, a time-out, running
# out of memory or a broken property. Inputs that found something are kept in
# <build>/fuzz-runs/<target>/; so are the inputs each run added and its log.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default: 60 seconds, every target)
#
# OMBRIX_FUZZ_BUILD_DIR: build folder (build/fuzz); OMBRIX_FUZZ_JOBS: programs run
# at once (the number of processors); OMBRIX_FUZZ_BUILD=0 runs what is built.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
build=${OMBRIX_FUZZ_BUILD_DIR:-build/fuzz}
jobs=${OMBRIX_FUZZ_JOBS:-$(nproc)}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("$name")
  done
fi

if [ "${OMBRIX_FUZZ_BUILD:-1}" != 0 ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
    -DOMBRIX_FUZZ=ON -DOMBRIX_BUILD_TESTS=OFF -DOMBRIX_HOST=ombrix.test >/dev/null
  cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]/#/fuzz_}"
fi

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0

run() {
  local target=$1 dir=$build/fuzz-runs/$1
  rm -rf "$dir/corpus" && mkdir -p "$dir/corpus"
  rm -f "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$dir"/slow-unit-*
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict=fuzz/ombrix.dict -artifact_prefix="$dir/" "$dir/corpus" "fuzz/corpus/$target" >"$dir/log" 2>&1
}

# Runs `jobs` programs at once; each one's outcome goes to its log.
declare -A pids=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  mkdir -p "$build/fuzz-runs/$target"
  run "$target" &
  pids[$target]=$!
done

failed=0
printf '%-18s %14s %8s %8s  %s\n' target executions cov ft result
for target in "${targets[@]}"; do
  status=0
  wait "${pids[$target]}" || status=$?
  dir=$build/fuzz-runs/$target
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" 2>/dev/null | tail -1 || true)
  coverage=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/log" 2>/dev/null | tail -1 | sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p' || true)
  result=ok
  if [ "$status" -ne 0 ] || ls "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* >/dev/null 2>&1; then
    result="FINDING (see $dir/log)"
    failed=1
  fi
  read -r cov ft <<<"${coverage:-- -}"
  printf '%-18s %14s %8s %8s  %s\n' "$target" "${executions:--}" "$cov" "$ft" "$result"
done
exit $failed
