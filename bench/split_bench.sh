#!/usr/bin/env bash
# Whole-process benchmark of smf98split -d over a corpus of format 0 files (real music
# merged into format 0, 10 to 120 KB), beside the floor (bench_split_floor: the same
# reads and writes, nothing else) and the peer (the same split with python3-mido).
#   bench/split_bench.sh [COUNT]     COUNT files in the corpus, 40 by default
# Builds into build-bench (RelWithDebInfo, -O2, as CI builds) and works in a temporary directory on the disk
# that /tmp is on; prints a table of MB/s, peak memory and the single-file times.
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
if ! log=$(cmake --build "$build" --target smf98split bench_split_floor 2>&1); then
  echo "$log" >&2
  exit 1
fi

work=$(mktemp -d /tmp/smf98-split-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
shared="$top/../shared/corpus"
if [ ! -d "$shared" ]; then
  echo "no corpus at $shared to make the benchmark files from" >&2
  exit 1
fi
echo "making $count format 0 files from $shared"
"$python" "$top/bench/split_make_corpus.py" "$shared" "$work/in" "$count"

"$python" "$top/bench/split_measure.py" --split "$build/smf98split" \
  --floor "$build/bench/bench_split_floor" --peer "$top/bench/split_peer_mido.py" \
  --python "$python" --work "$work"
