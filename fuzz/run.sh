#!/usr/bin/env bash
# Runs a libFuzzer target for SECONDS seconds, in WORKERS processes that share one corpus
# (1 when not given). The targets that read MIDI bytes start from the shared MIDI files
# when they are there, the name rules' target from a few names; each target takes its
# dictionary fuzz/<name>.dict (smf.dict for the MIDI ones). Corpus, seeds and crash
# artifacts live beside the target in its build directory. Exits non-zero when the target
# finds a crash.
#   fuzz/run.sh build-fuzz/fuzz/fuzz_convert 60
#   fuzz/run.sh build-fuzz/fuzz/fuzz_convert 3600 6
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 TARGET SECONDS [WORKERS]" >&2
  exit 2
fi
if [ ! -x "$1" ]; then
  echo "$0: no fuzz target at $1" >&2
  exit 2
fi
target=$(realpath "$1")
seconds=$2
workers=${3:-1}
top=$(cd "$(dirname "$0")/.." && pwd)
name=$(basename "$target")
work="$(dirname "$target")/fuzz-work/$name"
mkdir -p "$work/corpus" "$work/seeds" "$work/artifacts"

max_len=131072
dict="$top/fuzz/smf.dict"
case "$name" in
fuzz_dos_names)
  # Room for a hundred look-alike names (aliases up to ~99), at three times the speed of
  # inputs four times as long.
  max_len=256
  dict="$top/fuzz/dos_names.dict"
  printf '*.mid/My Song.mid/a.mid/A.MID/readme.txt/.hidden/x.tar.gz/A~1.MID/LONGNAME.MIDI' \
    >"$work/seeds/names"
  printf '*.*/\xe3\x81\x82.mid/a+b;c.std/ ../...mid/SONG~12.MID/song~12.mid' >"$work/seeds/odd"
  ;;
fuzz_midi_stream)
  # A byte stream: what the parser holds is far shorter than a song (a sysex of 1,024
  # bytes at most), and short inputs run three times as fast.
  max_len=8192
  ;;&
*)
  shared="$top/../shared/corpus"
  if [ -d "$shared" ]; then
    find "$shared" -type f \( -name '*.mid' -o -name '*.MID' -o -name '*.std' \) \
      -exec cp -f {} "$work/seeds/" \;
  else
    echo "$name: no seed corpus at $shared, starting from nothing" >&2
  fi
  ;;
esac

args=(-max_total_time="$seconds" -max_len="$max_len" -timeout=30 -dict="$dict" -print_final_stats=1
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds")
echo "== $name for ${seconds}s in $workers process(es)"
if [ "$workers" -le 1 ]; then
  exec "$target" "${args[@]}"
fi
# Parallel jobs, each for the whole time, each taking up what the others add to the corpus;
# their logs are fuzz-N.log in the work directory.
cd "$work"
rm -f fuzz-*.log
before=$(find artifacts -type f | wc -l)
status=0
"$target" -jobs="$workers" -workers="$workers" "${args[@]}" || status=$?
for log in fuzz-*.log; do
  echo "-- $log"
  tail -n 20 "$log"
done
runs=$(cat fuzz-*.log | awk '/^stat::number_of_executed_units/ {n += $2} END {print n + 0}')
echo "executions in all: $runs"
if [ "$(find artifacts -type f | wc -l)" -ne "$before" ] || grep -q '^==[0-9]*==ERROR' fuzz-*.log; then
  echo "$name: a job found a crash (see $work/artifacts)"
  exit 1
fi
exit "$status"
