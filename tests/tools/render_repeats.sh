#!/bin/sh
# Two renders of one input are the same bytes, and so is a render on the plain x86-64 kernels.
# Usage: render_repeats.sh VKT_RENDER
set -eu
render=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$render" --demo --seconds 0.5 --demo-input "$dir/in.wav" "$dir/demo.wav" >/dev/null
"$render" "$dir/in.wav" "$dir/a.wav" >/dev/null
"$render" "$dir/in.wav" "$dir/b.wav" >/dev/null
"$render" --baseline "$dir/in.wav" "$dir/plain.wav" >/dev/null
# The rendered demo and a render of its written input agree as well.
cmp "$dir/demo.wav" "$dir/a.wav"
cmp "$dir/a.wav" "$dir/b.wav"
cmp "$dir/a.wav" "$dir/plain.wav"
