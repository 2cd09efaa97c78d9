#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and warnings as errors, builds what is installed once
# more optimised (OMBRIX_RELEASE_CHECK=0 skips that build), runs each fuzz program briefly
# (OMBRIX_FUZZ_SECONDS each, 10 by default; 0 skips them), then runs the whole
# test suite.
# Arguments go to ctest: `bash scripts/test.sh -L unit` runs the unit tests only.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=${OMBRIX_BUILD_DIR:-build/asan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBRIX_SANITIZE=ON -DOMBRIX_WERROR=ON -DOMBRIX_HOST=ombrix.test >/dev/null
cmake --build "$build" --parallel "$(nproc)"

# An optimised build without assertions sees warnings that a debug build does not;
# what is installed must stay clean there too (the tests are built above).
if [ "${OMBRIX_RELEASE_CHECK:-1}" != 0 ]; then
  release=${OMBRIX_RELEASE_BUILD_DIR:-build/release-check}
  cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_WERROR=ON -DOMBRIX_BUILD_TESTS=OFF \
    -DOMBRIX_HOST=ombrix.test >/dev/null
  cmake --build "$release" --parallel "$(nproc)"
fi

# Each fuzz program runs briefly from its seeds.
fuzz_seconds=${OMBRIX_FUZZ_SECONDS:-10}
if [ "$fuzz_seconds" -gt 0 ]; then
  bash scripts/fuzz.sh "$fuzz_seconds"
fi

# Leak detection is on: the suppressions name only frames of third-party
# libraries, and a leak of our own fails the test that left it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" "$@"
