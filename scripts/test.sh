#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs the whole suite three ways:
# a plain build, AddressSanitizer+UBSan (all but the "slow" model tests and the real hosts, which
# cannot load a sanitized library), ThreadSanitizer (the "threads" tests). The sanitizer builds
# use -O1 to keep the run short; the plain build is the optimised one the plug-in ships with
# (asserts stay on in every build).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
jobs=$(nproc)

run() {  # run <build dir> <ctest args...>; extra cmake args in CMAKE_ARGS, targets in TARGETS
  local dir=$1; shift
  cmake -S . -B "$dir" -DVKT_BENCH=OFF ${CMAKE_ARGS:-} >/dev/null
  if [ -n "${TARGETS:-}" ]; then
    # shellcheck disable=SC2086  # one word a target
    cmake --build "$dir" -j "$jobs" --target $TARGETS
  else
    cmake --build "$dir" -j "$jobs"
  fi
  # Without a display each editor test process starts a virtual X server of its own: a server
  # shared by parallel tests refuses connections in bursts.
  env -u DISPLAY ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 "$@"
}

# The threaded tests are the only ones the ThreadSanitizer pass builds.
threads_targets() {
  local f
  for f in tests/*/*_threads_test.cpp; do
    [ -e "$f" ] || continue
    echo "$(basename "$(dirname "$f")")_$(basename "$f" .cpp)"
  done
}

echo "== plain build"
CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Release" run build/test
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
CMAKE_ARGS="-DVKT_ASAN=ON -DCMAKE_BUILD_TYPE=Release -DVKT_OPT=-O1" ASAN_OPTIONS=detect_leaks=1 run build/asan -LE "slow|host"
echo "== ThreadSanitizer"
TARGETS="$(threads_targets)"
if [ -n "$TARGETS" ]; then
  CMAKE_ARGS="-DVKT_TSAN=ON -DCMAKE_BUILD_TYPE=Release -DVKT_OPT=-O1" TSAN_OPTIONS="halt_on_error=1" TARGETS="$TARGETS" run build/tsan -L threads
fi
echo "== benchmarks build"
cmake -S . -B build/test -DVKT_BENCH=ON >/dev/null && cmake --build build/test -j "$jobs"
