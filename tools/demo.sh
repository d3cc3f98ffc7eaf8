#!/usr/bin/env bash
# Installs a built plug-in into ~/.clap and its VST3 bundle into ~/.vst3, and renders the
# synthesised guitar demo through the installed copy with the project's own host.
# Usage: tools/demo.sh [build dir] [output wav]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
out=${2:-$build/demo/tarvel_vkt_demo.wav}
mkdir -p "$HOME/.clap" "$(dirname "$out")"
install -m 0755 "$build/plugin/tarvel_vkt.clap" "$HOME/.clap/tarvel_vkt.clap"
echo "installed: $HOME/.clap/tarvel_vkt.clap"
# The bundle's binary is the same library, copied so that the install stands on its own.
bundle=$HOME/.vst3/tarvel_vkt.vst3
mkdir -p "$bundle/Contents/x86_64-linux"
install -m 0755 "$build/plugin/tarvel_vkt.clap" "$bundle/Contents/x86_64-linux/tarvel_vkt.so"
echo "installed: $bundle"
"$build/tools/vkt-render" --plugin "$HOME/.clap/tarvel_vkt.clap" --demo \
  --demo-input "${out%.wav}_input.wav" "$out" >/dev/null
echo "rendered:  $out (input: ${out%.wav}_input.wav)"
