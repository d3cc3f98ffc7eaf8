#!/usr/bin/env bash
# The main command: installs what is missing, builds the release plug-in, installs it into
# ~/.clap (and its VST3 bundle into ~/.vst3) and renders a short synthesised demo through it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# The shipped library leaves the internal-invariant checks out.
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-DNDEBUG -DVKT_TESTS=OFF -DVKT_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
bash tools/demo.sh build/release
