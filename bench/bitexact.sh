#!/usr/bin/env bash
# Renders a fixed set of settings through two builds (and the second one's baseline path as
# well) and compares the rendered files byte for byte: a speed change must not move one bit.
# usage: bench/bitexact.sh BUILD_A BUILD_B [WORKDIR]   (build dirs holding tools/vkt-render)
set -euo pipefail
A=${1:?usage: bitexact.sh BUILD_A BUILD_B [WORKDIR]}
B=${2:?usage: bitexact.sh BUILD_A BUILD_B [WORKDIR]}
W=${3:-$(mktemp -d)}
mkdir -p "$W"

# name|rate|parameter settings (ids: 0 jack, 1 channel, 2/3 volumes, 8 master, 13 signal tap,
# 16 distortion, 17 instrument mV, 18 oversampling, 20-22 valves, 27 eco, 28 reverb)
SETTINGS=(
  "default|48000|"
  "os1x|48000|--set 18=0"
  "os2x-eco|48000|--set 27=1"
  "os4x|48000|--set 18=2"
  "pa-off|48000|--set 13=0"
  "pa-off-4x|48000|--set 13=0 --set 18=2"
  "all-12AT7|48000|--set 20=1 --set 21=1 --set 22=1"
  "mixed-valves|48000|--set 20=2 --set 21=4 --set 22=0"
  "stock-12AX7-1x|48000|--set 20=0 --set 21=0 --set 22=0 --set 18=0"
  "high-gain|48000|--set 2=10 --set 8=10 --set 17=1000"
  "low-jack-ch2|48000|--set 0=1 --set 1=1 --set 3=9 --set 17=400"
  "reverb|48000|--set 28=6"
  "linear|48000|--set 16=0"
  "rate96k|96000|"
  "rate96k-4x-mixed|96000|--set 18=2 --set 20=4 --set 21=1"
)

for rate in 48000 96000; do
  [ -f "$W/in$rate.wav" ] || "$B/tools/vkt-render" --rate $rate --seconds 8 --tail 0.5 \
    --demo-input "$W/in$rate.wav" --demo "$W/demo$rate.wav" >/dev/null
done

render() {  # build tag name rate sets...
  local build=$1 tag=$2 name=$3 rate=$4
  shift 4
  "$build/tools/vkt-render" --plugin "$build/plugin/tarvel_vkt.clap" "$@" \
    "$W/in$rate.wav" "$W/$name.$tag.wav" >/dev/null
}

# Audio bytes of a WAV file: everything after the data chunk's header (the PEAK chunk before it
# carries a time stamp, so whole files differ between any two renders).
audio() {
  local off
  off=$(grep -obUa 'data' "$1" | head -1 | cut -d: -f1)
  tail -c +$((off + 9)) "$1"
}
same() { cmp -s <(audio "$1") <(audio "$2"); }

fail=0
total=0
for s in "${SETTINGS[@]}"; do
  IFS='|' read -r name rate sets <<<"$s"
  # shellcheck disable=SC2086
  render "$A" a "$name" "$rate" $sets &
  # shellcheck disable=SC2086
  render "$B" b "$name" "$rate" $sets &
  # shellcheck disable=SC2086
  VKT_BASELINE=1 render "$B" b0 "$name" "$rate" $sets &
  wait
  bytes=$(audio "$W/$name.a.wav" | wc -c)
  total=$((total + bytes))
  r1=same r2=same
  same "$W/$name.a.wav" "$W/$name.b.wav" || { r1=DIFFERENT; fail=1; }
  same "$W/$name.a.wav" "$W/$name.b0.wav" || { r2=DIFFERENT; fail=1; }
  printf '%-18s %6d Hz %9d bytes  B: %-9s B baseline path: %s\n' "$name" "$rate" "$bytes" "$r1" "$r2"
done
echo "compared $total audio bytes per build and path; $([ $fail = 0 ] && echo 'all identical' || echo 'DIFFERENCES FOUND')"
exit $fail
