#!/usr/bin/env bash
# Loads the VST3 bundle into Ardour 7 in a scratch home: "scan" runs the VST3 scanner, which
# must report the plug-in; "session" also runs the headless session script beside this file.
# Usage: ardour.sh scan|session <bundle>
set -euo pipefail
mode=$1
bundle=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home
mkdir -p "$HOME/.vst3"
cp -rL "$bundle" "$HOME/.vst3/"
installed=$HOME/.vst3/$(basename "$bundle")
# Ardour trusts its cache only when it is newer than the module, to the second.
find "$installed" -type f -exec touch -d '-1 minute' {} +

# The scanner loads the module, walks factory, component and buses, and writes Ardour's cache.
scan=$(LD_LIBRARY_PATH=/usr/lib/ardour7${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
       timeout 60 /usr/lib/ardour7/ardour-vst3-scanner -f -v "$installed" 2>&1) || {
  echo "$scan"; echo "scanner failed"; exit 1; }
echo "$scan" | grep -q "Found Plugin: Tarvel VKT 50 Preamp" || { echo "$scan"; echo "not reported"; exit 1; }
grep -rq 'uid="2C545BF8A1AC62508554F0CB951F32A6"' "$HOME/.cache/ardour7/vst/" ||
  { echo "cache lacks the class id"; exit 1; }
[ "$mode" = scan ] && { echo "PASS"; exit 0; }

session_step() {  # session_step save|load: one headless Ardour process for that step
  local out
  out=$(cd "$scratch" && VKT_SESSION_DIR=$scratch/session VKT_SESSION_STEP=$1 timeout 120 \
        ardour7-lua "$here/ardour_session.lua" 2>&1) || true
  echo "$1:"
  echo "$out" | grep -v "patch file\|^\s*\^\?\s*$" | tail -20
  echo "$out" | grep -qx "PASS"
}
session_step save || exit 1
session_step load || exit 1
# The session keeps the plug-in's state bytes: the level line is inside the saved chunk.
chunk=$(tr -d '\n ' < "$scratch/session/vkt.ardour" | sed -n 's:.*<chunk>\([^<]*\)</chunk>.*:\1:p')
echo "$chunk" | base64 -d 2>/dev/null | grep -aq "^15=-6$" || { echo "state chunk lacks 15=-6"; exit 1; }
echo "PASS"
