#!/usr/bin/env bash
# Runs a libFuzzer target for SECONDS seconds, from a seed corpus made of the shared MIDI
# files when they are there. Corpus, seeds and crash artifacts live beside the target in
# its build directory. Exits non-zero when the target finds a crash.
#   fuzz/run.sh build-fuzz/fuzz_convert 60
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET SECONDS" >&2
  exit 2
fi
if [ ! -x "$1" ]; then
  echo "$0: no fuzz target at $1" >&2
  exit 2
fi
target=$(realpath "$1")
seconds=$2
top=$(cd "$(dirname "$0")/.." && pwd)
name=$(basename "$target")
work="$(dirname "$target")/fuzz-work/$name"
mkdir -p "$work/corpus" "$work/seeds" "$work/artifacts"

shared="$top/../shared/corpus"
if [ -d "$shared" ]; then
  find "$shared" -type f \( -name '*.mid' -o -name '*.MID' -o -name '*.std' \) \
    -exec cp -f {} "$work/seeds/" \;
else
  echo "$name: no seed corpus at $shared, starting from nothing" >&2
fi

echo "== $name for ${seconds}s"
"$target" -max_total_time="$seconds" -max_len=131072 -timeout=30 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds"
