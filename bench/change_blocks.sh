#!/usr/bin/env bash
# Blocks over the period after each kind of core change, before and after: bench/change_blocks
# of each build, mono at 48 kHz in 64-sample blocks paced as a live host calls them, at 1x, 2x
# and 4x, with the process on one CPU (the calls at SCHED_FIFO where this user may) and on two.
# Prints a markdown table: per kind, factor and CPUs, the blocks over the period among those
# from the change to the new core playing alone, split into blocks where the audio thread
# primed the new core itself, crossfade blocks and plain ones, and the worst block of each.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: bench/change_blocks.sh BEFORE_BUILD AFTER_BUILD  (CPUS=a,b ROUNDS=n STEREO=0|1)" >&2; exit 2; }
CPUS=${CPUS:-4,5}
ROUNDS=${ROUNDS:-2}
STEREO=${STEREO:-0}
ONE=${CPUS%%,*}
RT="--rt 70"
chrt -f 1 true 2>/dev/null || RT=""
WORK=$(mktemp -d "${TMPDIR:-/tmp}/change_blocks.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
for os in 0 1 2; do
  for where in one two; do
    cpus=$ONE; [ $where = two ] && cpus=$CPUS
    for b in before after; do
      dir=$1; [ $b = after ] && dir=$2
      taskset -c "$cpus" "$dir/bench/change_blocks" --os $os $RT --rounds "$ROUNDS" --stereo "$STEREO" \
        >"$WORK/$b.$os.$where" 2>&1 || echo "change_blocks: $b $os $where failed" >&2
    done
  done
done
val() { sed -n "s/.*[ ]$2=\([^ ]*\).*/\1/p" <<<"$1"; }
echo "| change | factor | CPUs | before: over (priming / crossfade / plain) | before: worst ms (priming / crossfade / plain) | after: over (priming / crossfade / plain) | after: worst ms (priming / crossfade / plain) |"
echo "|---|---|---|---|---|---|---|"
for kind in oversampling valves channel "input jack" distortion; do
  for os in 0 1 2; do
    for where in one two; do
      row="| $kind | $((1 << os))x | $([ $where = one ] && echo "1${RT:+, FIFO}" || echo 2) |"
      for b in before after; do
        l=$(grep "^kind=$kind " "$WORK/$b.$os.$where" || true)
        if [ -z "$l" ]; then row="$row n/a | n/a |"; continue; fi
        row="$row $(val "$l" over) ($(val "$l" priming) / $(val "$l" fade) / $(val "$l" plain)) |"
        row="$row $(val "$l" worst_priming_ms) / $(val "$l" worst_fade_ms) / $(val "$l" worst_plain_ms) |"
      done
      echo "$row"
    done
  done
done
echo
echo "Period 1.333 ms; $((2 * ROUNDS)) changes per row (there and back), blocks counted from the change to the end of the crossfade; a/b = blocks over the period / blocks of that kind."
grep -h "stalls=[1-9]" "$WORK"/* | sed 's/^/stall (a call over 3 periods): /' || true
