#!/usr/bin/env bash
# The main command: installs what is missing and builds the release libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVKT_TESTS=OFF -DVKT_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
echo "built:"
find build/release -maxdepth 2 \( -name '*.a' -o -name '*.so' -o -name '*.clap' \) -printf '  %p\n' | sort
