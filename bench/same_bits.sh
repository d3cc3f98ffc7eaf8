#!/usr/bin/env bash
# A speed change must not move one bit: renders a fixed set of settings through two builds and
# compares the audio byte for byte, then hashes of the raw doubles of the preamp, whole cores and
# the power amp, each build on both instruction-set paths. Usage: bench/same_bits.sh BEFORE_BUILD AFTER_BUILD [SECONDS]
# Each build directory needs tools/vkt-render and amp/libamp.a, circuit/libcircuit.a (a Release
# build configured as scripts/build.sh does, with -DVKT_BENCH=ON or the tools target built).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 BEFORE_BUILD AFTER_BUILD [SECONDS]" >&2
  exit 2
fi
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
seconds=${3:-6}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | input rate (with "s": a stereo input whose channels differ) | parameter settings (ids: 0 jack, 1 channel, 2/3 volumes, 8 master,
# 13 signal tap, 16 distortion, 17 instrument mV, 18 oversampling, 20-22 valves, 27 eco, 28 reverb)
settings=(
  "default|48000|"
  "rate96k|96000|"
  "os1x|48000|--set 18=0"
  "os4x|48000|--set 18=2"
  "eco|48000|--set 27=1"
  "reverb|48000|--set 28=5"
  "power_amp_off|48000|--set 13=0"
  "power_amp_off_4x|48000|--set 13=0 --set 18=2"
  "linear|48000|--set 16=0"
  "valve_12ax7|48000|--set 21=0"
  "all_12at7|48000|--set 20=1 --set 21=1 --set 22=1"
  "mixed_valves|48000|--set 20=2 --set 21=4 --set 22=0"
  "stock_12ax7_1x|48000|--set 20=0 --set 21=0 --set 22=0 --set 18=0"
  "high_gain|48000|--set 2=10 --set 8=10 --set 17=1000"
  "low_jack_ch2|48000|--set 0=1 --set 1=1 --set 3=9 --set 17=400"
  "channel2_96k_4x|96000|--set 1=1 --set 18=2 --set 28=3"
  "rate96k_4x_mixed|96000|--set 18=2 --set 20=4 --set 21=1"
  "stereo_diff|48000s|"
  "stereo_diff_4x|48000s|--set 18=2"
  "stereo_diff_eco_rev|48000s|--set 27=1 --set 28=4"
  "stereo_diff_ch2_1x|48000s|--set 1=1 --set 18=0 --set 3=8"
  "stereo_diff_amp_off|48000s|--set 13=0"
)

# The audio bytes of a WAV file (its data chunk): the header carries a time stamp.
audio_of() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
b = open(sys.argv[1], 'rb').read()
at = 12
while at + 8 <= len(b):
    tag, size = b[at:at + 4], struct.unpack('<I', b[at + 4:at + 8])[0]
    if tag == b'data':
        open(sys.argv[2], 'wb').write(b[at + 8:at + 8 + size])
        break
    at += 8 + size + (size & 1)
else:
    sys.exit('no data chunk in ' + sys.argv[1])
PY
}

fail=0
for entry in "${settings[@]}"; do
  IFS='|' read -r name rate sets <<<"$entry"
  layout=mono
  if [ "${rate%s}" != "$rate" ]; then
    layout=stereo
    rate=${rate%s}
  fi
  in="$work/in_$rate.wav"
  [ -f "$in" ] || "$after/tools/vkt-render" --demo --rate "$rate" --seconds "$seconds" \
    --demo-input "$in" "$work/demo_$rate.wav" >/dev/null
  if [ $layout = stereo ]; then
    if ! command -v sox >/dev/null; then
      printf '%-18s %6s Hz  skipped: the stereo input needs sox\n' "$name" "$rate"
      continue
    fi
    # Right: the same strings louder and 0.37 s later, so that the two channels differ.
    st="$work/in_${rate}_stereo.wav"
    [ -f "$st" ] || sox "$in" -p vol 1.8 delay 0.37 trim 0 "$seconds" 2>/dev/null |
      sox -M "$in" - "$st" 2>/dev/null
    in=$st
  fi
  for side in before after; do
    dir=$before
    [ $side = after ] && dir=$after
    # The fixed input reference: the automatic one's learning rule is the shell's, not the
    # model's, and builds from before it changed would differ there for that reason alone.
    # shellcheck disable=SC2086
    "$dir/tools/vkt-render" --plugin "$dir/plugin/tarvel_vkt.clap" --set 30=1 $sets "$in" \
      "$work/$name.$side.wav" >/dev/null
    # The same build on its baseline path must agree with its own default path. A tool with
    # --baseline renders through its build's plain-kernel module; builds from before it took the
    # path from the environment, which later builds never read.
    module=(--plugin "$dir/plugin/tarvel_vkt.clap")
    help=$("$dir/tools/vkt-render" --help 2>&1 || true)
    case $help in *--baseline*) module=(--baseline) ;; esac
    # shellcheck disable=SC2086
    VKT_BASELINE=1 "$dir/tools/vkt-render" "${module[@]}" --set 30=1 $sets \
      "$in" "$work/$name.$side.base.wav" >/dev/null
  done
  for other in before after after.base before.base; do audio_of "$work/$name.$other.wav" "$work/$name.$other.pcm"; done
  bytes=$(stat -c %s "$work/$name.before.pcm")
  status=identical
  for other in after after.base before.base; do
    if ! cmp -s "$work/$name.before.pcm" "$work/$name.$other.pcm"; then
      status="DIFFERENT ($other)"
      fail=1
    fi
  done
  printf '%-18s %6s Hz  %9s audio bytes  %s\n' "$name" "$rate" "$bytes" "$status"
done

# Raw doubles of the preamp, whole cores and the power amp, and engine output while knobs move:
# the hash programs built against each build's libraries, on both instruction-set paths.
src_of() { sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt"; }
here=$(cd "$(dirname "$0")" && pwd)
for prog in preamp_bits power_amp_bits knob_bits; do
  for side in before after; do
    dir=$before
    [ $side = after ] && dir=$after
    g++ -std=c++17 -O2 -ffp-contract=off -fno-fast-math -DNDEBUG -I"$(src_of "$dir")" \
      "$here/$prog.cpp" "$dir/amp/libamp.a" "$dir/circuit/libcircuit.a" -lpthread \
      -o "$work/${prog}_$side"
    "$work/${prog}_$side" >"$work/${prog}_$side.txt"
    VKT_BASELINE=1 "$work/${prog}_$side" --baseline >"$work/${prog}_$side.base.txt"
  done
  status=identical
  for other in after after.base before.base; do
    if ! cmp -s "$work/${prog}_before.txt" "$work/${prog}_$other.txt"; then
      status="DIFFERENT ($other)"
      fail=1
    fi
  done
  sed "s/^/$prog  /" "$work/${prog}_before.txt"
  echo "$prog: raw doubles $status (both builds, both paths)"
done
exit $fail
