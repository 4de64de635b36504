#!/usr/bin/env bash
# Whole-process benchmark of smf98split --format 0 (merge) and of its split of format 1
# input, over songs made of the shared corpus's music, beside the peer (python3-mido's
# merge_tracks plus save) doing the same jobs, in one run.
#   bench/merge_bench.sh [COUNT]     COUNT songs of 10 to 120 KB, 40 by default
# Builds into build-bench (RelWithDebInfo, -O2, as CI builds) and works in a temporary
# directory on the disk that /tmp is on; prints a table of the times and the ratios.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-40}
build="$top/build-bench"
python=/usr/bin/python3

if ! "$python" -c 'import mido' 2>/dev/null; then
  echo "installing python3-mido"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get install -y -q python3-mido
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSMF98_TESTS=OFF >/dev/null
if ! log=$(cmake --build "$build" -j 4 --target smf98split 2>&1); then
  echo "$log" >&2
  exit 1
fi

shared="$top/../shared/corpus"
if [ ! -d "$shared" ]; then
  echo "no corpus at $shared to take the songs from" >&2
  exit 1
fi
work=$(mktemp -d /tmp/smf98-merge-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "making $count format 0 songs from $shared, and their format 1 forms"
"$python" "$top/bench/split_make_corpus.py" "$shared" "$work/in/any" "$count"
"$python" "$top/bench/merge_make_inputs.py" "$shared" "$work/in/any" "$work/in/format1"

"$python" "$top/bench/merge_measure.py" --split "$build/smf98split" \
  --peer "$top/bench/merge_peer_mido.py" --python "$python" --work "$work"
