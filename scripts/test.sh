#!/usr/bin/env bash
# Sets up the machine, builds Quillory with AddressSanitizer and UndefinedBehaviorSanitizer and
# optimised (with the benchmarks), warnings being errors in both, runs every test, then gives each
# fuzz target a short smoke run when clang is present.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

cmake --preset asan -DQUILLORY_WERROR=ON >/dev/null
cmake --build --preset asan
# The optimiser sees what a debug build does not (-Wmaybe-uninitialized, -Wrestrict), and only
# the release preset builds the benchmarks: it is built whole too, warnings being errors there
# as well.
cmake --preset release -DQUILLORY_WERROR=ON >/dev/null
cmake --build --preset release
ctest --preset asan

if command -v clang++ >/dev/null 2>&1; then
  bash scripts/fuzz-smoke.sh "${FUZZ_SECONDS:-5}"
fi
echo "all tests passed"
