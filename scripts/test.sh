#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs the whole suite three ways:
# a plain build, AddressSanitizer+UBSan (all but the "slow" model tests), ThreadSanitizer
# (the "threads" tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

run() {  # run <build dir> <ctest args...> with extra cmake args in CMAKE_ARGS
  local dir=$1; shift
  cmake -S . -B "$dir" -DVKT_BENCH=OFF ${CMAKE_ARGS:-} >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 "$@"
}

echo "== plain build"
CMAKE_ARGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo" run build/test
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
CMAKE_ARGS="-DVKT_ASAN=ON" ASAN_OPTIONS=detect_leaks=1 run build/asan -LE slow
echo "== ThreadSanitizer"
CMAKE_ARGS="-DVKT_TSAN=ON" TSAN_OPTIONS="halt_on_error=1" run build/tsan -L threads --no-tests=ignore
echo "== benchmarks build"
cmake -S . -B build/test -DVKT_BENCH=ON >/dev/null && cmake --build build/test -j "$jobs"
