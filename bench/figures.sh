#!/usr/bin/env bash
# Prints the speed figures of two builds as markdown tables: steady real-time factors, the worst
# block after each kind of switch, and a whole-process comparison with a tabulating LV2 amp.
set -euo pipefail

usage() {
  cat >&2 <<'EOF'
usage: bench/figures.sh [--quick] [--jobs N] BEFORE_BUILD [AFTER_BUILD]
  BEFORE_BUILD, AFTER_BUILD  build directories holding plugin/tarvel_vkt.clap; AFTER_BUILD
                             defaults to this tree's build/release, configured and built here
                             (Release, NDEBUG) when missing or out of date
  --quick                    one run per figure and shorter measurements (about 3 minutes
                             instead of 12 on a busy 8-core machine)
  --jobs N                   measurements run side by side (default 3)
Every figure is the median of several runs of the thread CPU time that the plug-in's process
calls take on the calling thread, measured by tools/vkt-probe from this tree for both builds.
The whole-process comparison needs guitarix-lv2, lv2file and sox; they are installed with apt
when missing (as root), else that table is left out.
EOF
  exit 2
}

ROOT=$(cd "$(dirname "$0")/.." && pwd)
QUICK=0
JOBS=3
pos=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --jobs) [ $# -ge 2 ] || usage; JOBS=$2; shift ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) pos+=("$1") ;;
  esac
  shift
done
[ ${#pos[@]} -ge 1 ] && [ ${#pos[@]} -le 2 ] || usage
[[ "$JOBS" =~ ^[1-8]$ ]] || { echo "figures: --jobs takes 1 to 8" >&2; exit 2; }

OWN=$ROOT/build/release
BEFORE=$(cd "${pos[0]}" && pwd)
AFTER=${pos[1]:-$OWN}

# The probe and the renderer come from this tree and load either build's module through its
# CLAP entry, so both builds are measured by the same host code.
if [ ! -f "$OWN/CMakeCache.txt" ]; then
  echo "figures: configuring $OWN" >&2
  cmake -S "$ROOT" -B "$OWN" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-DNDEBUG \
    -DVKT_TESTS=OFF -DVKT_BENCH=OFF >/dev/null
fi
echo "figures: building $OWN" >&2
cmake --build "$OWN" -j 4 --target tarvel_vkt vkt_probe vkt_render >/dev/null
AFTER=$(cd "$AFTER" && pwd)
PROBE=$OWN/tools/vkt-probe
RENDER=$OWN/tools/vkt-render
CLAP_B=$BEFORE/plugin/tarvel_vkt.clap
CLAP_A=$AFTER/plugin/tarvel_vkt.clap
for f in "$CLAP_B" "$CLAP_A"; do
  [ -f "$f" ] || { echo "figures: no $f" >&2; exit 1; }
done

if [ "$QUICK" = 1 ]; then
  RUNS=1; MEASURE=1; SWITCH_RUNS=1; PAIRS=1
else
  RUNS=3; MEASURE=2; SWITCH_RUNS=3; PAIRS=3
fi
# The input repeats every 2 s; a switch's crossfade is over within a few tens of ms.
SKIP=0.25; WINDOW=0.5; GAP=0.25

WORK=$(mktemp -d "${TMPDIR:-/tmp}/figures.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
START=$(date +%s)

# --- the Debian peer, for the whole-process comparison
PEER_URI=
# lv2file's listing ends with a failure status.
peer_ready() {
  command -v lv2file >/dev/null && command -v soxi >/dev/null &&
    PEER_URI=$({ lv2file -l 2>&1 || true; } | awk '$2 ~ /gx_jcm800pre_#_jcm800pre_$/ && u == "" {u = $2} END {print u}') &&
    [ -n "$PEER_URI" ]
}
if ! peer_ready; then
  missing=()
  for p in guitarix-lv2 lv2file sox; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" = 0 ]; then
    echo "figures: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >&2 ||
      echo "figures: could not install ${missing[*]}" >&2
  fi
  peer_ready || { PEER_URI=; echo "figures: no LV2 peer; its table is left out" >&2; }
fi

# --- one measurement in the pool: OUT then the probe's arguments; a failure leaves no OUT
cat >"$WORK/task.sh" <<EOF
#!/usr/bin/env bash
out=\$1; shift
if timeout 600 "$PROBE" "\$@" >"\$out.part" 2>"\$out.err"; then mv "\$out.part" "\$out"; fi
EOF
chmod +x "$WORK/task.sh"

SETTINGS=(linear 1x 2x eco 4x)
declare -A SETS=([linear]="--set 16=0" [1x]="--set 18=0" [2x]="" [eco]="--set 27=1"
                 [4x]="--set 18=2")
declare -A LABEL=([linear]="linear" [1x]="nonlinear 1x" [2x]="nonlinear 2x (default)"
                  [eco]="nonlinear 2x eco" [4x]="nonlinear 4x")
LAYOUTS=(mono same diff)
SWITCHES=(--switch channel:1=0,1 --switch jack:0=0,1 --switch valve:20=3,0
          --switch oversampling:18=1,2 --switch distortion:16=1,0)
KINDS=(channel jack valve oversampling distortion)

# The switch runs take longest, so they start first. Before and after of one case follow each
# other, so drift of the machine hits both alike.
# Switches run twice: blocks back to back, and paced one block period apart as a live host's
# audio callback comes, which leaves a worker thread the time between blocks; where this user
# may, the paced calls come from a real-time thread as in a host.
PACED="--pace"
RT_NOTE="an ordinary thread"
if chrt -f 1 true 2>/dev/null; then PACED="--pace --rt 70"; RT_NOTE="a SCHED_FIFO thread (priority 70)"; fi
mkdir -p "$WORK/rtf" "$WORK/sw" "$WORK/swp"
: >"$WORK/tasks"
for k in $(seq 1 "$SWITCH_RUNS"); do
  for lay in mono diff; do
    for b in B A; do
      clap=$CLAP_B; [ $b = A ] && clap=$CLAP_A
      echo "$WORK/sw/$b.$lay.$k --plugin $clap --rate 48000 --block 64 --layout $lay" \
        "--skip 1 --window $WINDOW --gap $GAP ${SWITCHES[*]}" >>"$WORK/tasks"
      echo "$WORK/swp/$b.$lay.$k --plugin $clap --rate 48000 --block 64 --layout $lay" \
        "--skip 1 --window $WINDOW --gap $GAP $PACED ${SWITCHES[*]}" >>"$WORK/tasks"
    done
  done
done
for rate in 48000 96000; do
  for s in "${SETTINGS[@]}"; do
    for tap in 1 0; do
      for lay in "${LAYOUTS[@]}"; do
        for b in B A; do
          clap=$CLAP_B; [ $b = A ] && clap=$CLAP_A
          echo "$WORK/rtf/$b.$rate.$s.$tap.$lay --plugin $clap --rate $rate --layout $lay" \
            "--runs $RUNS --skip $SKIP --measure $MEASURE --set 13=$tap ${SETS[$s]}" >>"$WORK/tasks"
        done
      done
    done
  done
done
# xargs joins a line that ends in a blank to the next one.
sed -i 's/[[:blank:]]*$//' "$WORK/tasks"
echo "figures: $(wc -l <"$WORK/tasks") measurements, $JOBS at a time" >&2
xargs -P "$JOBS" -L 1 "$WORK/task.sh" <"$WORK/tasks" || true
FAILED=0
while read -r out _; do
  if [ ! -f "$out" ]; then
    FAILED=$((FAILED + 1))
    echo "figures: failed: $(basename "$out"): $(head -c 300 "$out.err" 2>/dev/null)" >&2
  fi
done <"$WORK/tasks"
echo "figures: pool done after $(($(date +%s) - START)) s" >&2

# --- whole process, paired: the peer and both builds in turn on the same 30 s file
WHOLE=
if [ -n "$PEER_URI" ]; then
  IN=$WORK/pluck30.wav
  "$PROBE" --write-input "$IN" --rate 48000 --seconds 30
  echo "figures: whole-process runs: $PAIRS x (peer, before, after)" >&2
  timed() {  # label, command...: appends "user sys wall" of one run to $WORK/whole.label
    local label=$1; shift
    if /usr/bin/time -f '%U %S %e' -o "$WORK/time.tmp" timeout 600 "$@" >/dev/null 2>&1; then
      cat "$WORK/time.tmp" >>"$WORK/whole.$label"
    else
      echo "figures: whole-process run of $label failed" >&2
    fi
  }
  for k in $(seq 1 "$PAIRS"); do
    timed peer lv2file --ignore-clipping -b 256 -i "$IN" -o "$WORK/peer.wav" "$PEER_URI"
    timed before "$RENDER" --plugin "$CLAP_B" --block 256 --tail 0 "$IN" "$WORK/before.wav"
    timed after "$RENDER" --plugin "$CLAP_A" --block 256 --tail 0 "$IN" "$WORK/after.wav"
  done
  len=$(soxi -D "$WORK/peer.wav" 2>/dev/null || echo 0)
  if awk -v l="$len" 'BEGIN {exit !(l > 29.9 && l < 30.1)}' && [ -f "$WORK/whole.peer" ]; then
    WHOLE=1
  else
    echo "figures: the peer's output is not 30 s long ($len); its table is left out" >&2
  fi
fi

# --- tables
med() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
field() {  # file key: value of key=... on the probe's rtf line
  [ -f "$1" ] && sed -n "s/.*[ ]$2=\([^ ]*\).*/\1/p" "$1" | head -1 || echo nan
}
cell() {  # before after [scale]: "b → a (×r)"
  awk -v b="$1" -v a="$2" -v s="${3:-1}" 'BEGIN {
    if (b == "nan" || a == "nan" || b == "" || a == "") { printf "n/a"; exit }
    b *= s; a *= s
    if (b > 0) printf "%.3f → %.3f (×%.2f)", b, a, a / b; else printf "%.3f → %.3f", b, a }'
}

echo "## Speed figures"
echo
echo "- before: \`$BEFORE\`"
echo "- after: \`$AFTER\`"
echo "- machine: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores," \
  "$(date -u '+%Y-%m-%d %H:%M UTC'); runs per figure: $RUNS steady, $SWITCH_RUNS switch," \
  "$PAIRS whole-process"
echo
echo "### Real-time factor, steady state"
echo
echo "Thread CPU time of the process calls per second of audio, per channel (the whole call's"
echo "figure divided by the channel count), 256-sample blocks, ${MEASURE} s measured after $SKIP s,"
echo "30 s plucked-string signal; the last column is both channels of stereo different together."
echo "Each cell: before → after (× after/before)."
echo
echo "| rate | setting | power amp | mono | stereo identical | stereo different | stereo different, both |"
echo "|---|---|---|---|---|---|---|"
for rate in 48000 96000; do
  for s in "${SETTINGS[@]}"; do
    for tap in 1 0; do
      row="| $((rate / 1000)) kHz | ${LABEL[$s]} | $([ $tap = 1 ] && echo on || echo off) |"
      for lay in "${LAYOUTS[@]}"; do
        b=$(field "$WORK/rtf/B.$rate.$s.$tap.$lay" per_channel)
        a=$(field "$WORK/rtf/A.$rate.$s.$tap.$lay" per_channel)
        row="$row $(cell "$b" "$a") |"
      done
      row="$row $(cell "$b" "$a" 2) |"
      echo "$row"
    done
  done
done
echo
echo "### Worst block after a switch"
echo
echo "Thread CPU time of 64-sample blocks at 48 kHz, in ms, against the block's budget of 1.333 ms,"
echo "from the block that carries the parameter change to $WINDOW s after it. The runs are set side by"
echo "side block for block, each block's median over them taken, and the largest median shown: the"
echo "worst block a switch costs, without the odd spike of a shared machine. Cold: the new"
echo "configuration is new to the process ($SWITCH_RUNS runs); warm: switching to one seen before,"
echo "the worse direction ($((SWITCH_RUNS * 2)) runs back, $SWITCH_RUNS forth). \"none\": $WINDOW s windows with no switch, all"
echo "kinds pooled. Each cell: before → after; \* marks an after figure above the aim (one budget in"
echo "mono, 1.5 budgets with two different channels)."
echo
# Per label and phase of the probe's profiles: the largest of the block-by-block medians.
profiles() {  # folder build layout
  cat "$WORK/$1/$2.$3".* 2>/dev/null | awk '
    function put(key, list,   n, m, i, a) {
      n = ++reps[key]; m = split(list, a, ",")
      for (i = 1; i <= m; ++i) v[key, n, i] = a[i]
      if (m > len[key]) len[key] = m
    }
    $1 == "profile" {
      label = substr($2, 7); phase = substr($3, 7); list = substr($5, 4)
      put(label " " phase, list)
      if (phase == "none") put("none none", list)
    }
    END {
      for (key in reps) {
        worst = 0
        for (i = 1; i <= len[key]; ++i) {
          c = 0
          for (r = 1; r <= reps[key]; ++r) if ((key, r, i) in v) x[++c] = v[key, r, i]
          for (p = 2; p <= c; ++p) for (q = p; q > 1 && x[q - 1] > x[q]; --q) { t = x[q]; x[q] = x[q - 1]; x[q - 1] = t }
          m = c % 2 ? x[(c + 1) / 2] : (x[c / 2] + x[c / 2 + 1]) / 2
          if (c > 0 && m > worst) worst = m
        }
        print key, worst
      }
    }'
}
swcell() {  # folder layout kind phase... limit: the worst of the phases, before → after
  local dir=$1 lay=$2 kind=$3 lim=${*: -1} b a
  local phases=("${@:4:$#-4}")
  b=$(awk -v k="$kind" -v ph="${phases[*]}" 'BEGIN {n = split(ph, p, " "); for (i = 1; i <= n; ++i) want[p[i]] = 1}
      $1 == k && ($2 in want) {f = 1; if ($3 > w) w = $3} END {print f ? w : "nan"}' "$WORK/prof.$dir.B.$lay")
  a=$(awk -v k="$kind" -v ph="${phases[*]}" 'BEGIN {n = split(ph, p, " "); for (i = 1; i <= n; ++i) want[p[i]] = 1}
      $1 == k && ($2 in want) {f = 1; if ($3 > w) w = $3} END {print f ? w : "nan"}' "$WORK/prof.$dir.A.$lay")
  awk -v b="$b" -v a="$a" -v lim="$lim" 'BEGIN {
    if (b == "nan" || a == "nan") { printf "n/a"; exit }
    printf "%.2f → %.2f%s", b, a, (a > lim ? " \\*" : "") }'
}
for dir in sw swp; do
  for b in B A; do
    for lay in mono diff; do profiles $dir $b $lay >"$WORK/prof.$dir.$b.$lay"; done
  done
done
switch_table() {  # folder
  echo "| change | mono, cold | mono, warm | stereo different, cold | stereo different, warm |"
  echo "|---|---|---|---|---|"
  for kind in "${KINDS[@]}"; do
    echo "| $kind | $(swcell "$1" mono "$kind" cold 1.3334) | $(swcell "$1" mono "$kind" back again 1.3334) |" \
      "$(swcell "$1" diff "$kind" cold 2.0001) | $(swcell "$1" diff "$kind" back again 2.0001) |"
  done
  echo "| none | $(swcell "$1" mono none none 1.3334) | | $(swcell "$1" diff none none 2.0001) | |"
}
echo "Blocks back to back:"
echo
switch_table sw
echo
echo "Paced, each block one period (1.333 ms) after the last as a live host calls it (a late block"
echo "starts at once), from $RT_NOTE:"
echo
switch_table swp

if [ -n "$WHOLE" ]; then
  echo
  echo "### Whole process against a tabulating amp simulator"
  echo
  echo "The same 30 s plucked-string file at 48 kHz, mono, 256-sample blocks, rendered from file to"
  echo "file by each program as a whole process (start-up, activation and background jobs"
  echo "included), the three in turn in each round; user + system CPU seconds, their real-time"
  echo "factor over 30 s, wall seconds, and CPU against the peer's run of the same round."
  echo "Peer: guitarix-lv2 \`$PEER_URI\` under lv2file."
  echo
  echo "| program | CPU s | real-time factor | wall s | CPU × peer |"
  echo "|---|---|---|---|---|"
  for who in peer before after; do
    f=$WORK/whole.$who
    [ -f "$f" ] || { echo "| $who | n/a | n/a | n/a | n/a |"; continue; }
    cpu=$(awk '{print $1 + $2}' "$f" | med)
    wall=$(awk '{print $3}' "$f" | med)
    ratio=$(paste -d' ' "$f" "$WORK/whole.peer" 2>/dev/null | awk 'NF == 6 && $4 + $5 > 0 {print ($1 + $2) / ($4 + $5)}' | med)
    name=$who
    [ "$who" = peer ] && name="peer (lv2file)"
    [ "$who" = before ] && name="before (vkt-render)"
    [ "$who" = after ] && name="after (vkt-render)"
    awk -v n="$name" -v c="$cpu" -v w="$wall" -v r="$ratio" \
      'BEGIN {printf "| %s | %.2f | %.3f | %.2f | %.1f |\n", n, c, c / 30, w, r}'
  done
fi
echo
echo "_$(($(date +%s) - START)) s to measure._"
if [ "$FAILED" -gt 0 ]; then
  echo "figures: $FAILED measurements failed (n/a in the tables)" >&2
  exit 1
fi
