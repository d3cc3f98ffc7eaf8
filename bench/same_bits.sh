#!/usr/bin/env bash
# Renders a fixed set of settings through two builds and compares the outputs byte for byte,
# then the raw power-amp doubles of both (a hash of every output and port voltage, both
# instruction-set paths of each build). Usage: bench/same_bits.sh BEFORE_BUILD AFTER_BUILD [SECONDS]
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

# name | input rate | parameter settings
settings=(
  "default|48000|"
  "rate96k|96000|"
  "os1x|48000|--set 18=0"
  "os4x|48000|--set 18=2"
  "eco|48000|--set 27=1"
  "reverb|48000|--set 28=5"
  "power_amp_off|48000|--set 13=0"
  "linear|48000|--set 16=0"
  "valve_12ax7|48000|--set 21=0"
  "channel2_96k_4x|96000|--set 1=1 --set 18=2 --set 28=3"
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
  in="$work/in_$rate.wav"
  [ -f "$in" ] || "$after/tools/vkt-render" --demo --rate "$rate" --seconds "$seconds" \
    --demo-input "$in" "$work/demo_$rate.wav" >/dev/null
  for side in before after; do
    dir=$before
    [ $side = after ] && dir=$after
    # shellcheck disable=SC2086
    "$dir/tools/vkt-render" --plugin "$dir/plugin/tarvel_vkt.clap" $sets "$in" "$work/$name.$side.wav" >/dev/null
    # The same build on its baseline path must agree with its own default path.
    VKT_BASELINE=1 "$dir/tools/vkt-render" --plugin "$dir/plugin/tarvel_vkt.clap" $sets "$in" \
      "$work/$name.$side.base.wav" >/dev/null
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

# Raw doubles of the power amp: the hash program built against each build's libraries.
src_of() { sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt"; }
here=$(cd "$(dirname "$0")" && pwd)
for side in before after; do
  dir=$before
  [ $side = after ] && dir=$after
  g++ -std=c++17 -O2 -ffp-contract=off -fno-fast-math -DNDEBUG -I"$(src_of "$dir")" \
    "$here/power_amp_bits.cpp" "$dir/amp/libamp.a" "$dir/circuit/libcircuit.a" -lpthread \
    -o "$work/bits_$side"
  "$work/bits_$side" 48000 >"$work/bits_$side.txt"
  VKT_BASELINE=1 "$work/bits_$side" 48000 >"$work/bits_$side.base.txt"
done
for other in after after.base before.base; do
  if ! cmp -s "$work/bits_before.txt" "$work/bits_$other.txt"; then
    echo "power-amp doubles DIFFERENT ($other)"
    fail=1
  fi
done
sed 's/^/power amp /' "$work/bits_before.txt"
[ $fail = 0 ] && echo "power-amp doubles identical (both builds, both paths)"
exit $fail
