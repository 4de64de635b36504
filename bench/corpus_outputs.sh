#!/bin/sh
# Records what smf98split writes (each mode, its messages and exit status) and what
# smf98play sends (a --render log:) for every corpus file, so that two builds can be
# compared byte for byte:
#   bench/corpus_outputs.sh BUILD OUTDIR [CORPUS]
#   diff -r OUTDIR_BEFORE OUTDIR_AFTER
set -u
build=${1:?build folder}
out=${2:?output folder}
corpus=${3:-$(dirname "$0")/../../shared/corpus}
if [ ! -d "$corpus" ]; then
    echo "no corpus at $corpus: nothing recorded" >&2
    exit 0
fi
mkdir -p "$out"
build=$(cd "$build" && pwd)
corpus=$(cd "$corpus" && pwd)
cd "$out" || exit 1
find "$corpus" -type f \( -name '*.mid' -o -name '*.MID' -o -name '*.kar' -o -name '*.std' \) | sort |
while IFS= read -r f; do
    name=$(echo "${f#"$corpus"/}" | tr '/' '_')
    for mode in split merge conductor; do
        case $mode in
        split) opts="" ;;
        merge) opts="--format 0" ;;
        conductor) opts="--conductor" ;;
        esac
        # shellcheck disable=SC2086
        "$build/smf98split" -v $opts "$f" "$name.$mode.mid" 2>"$name.$mode.err"
        echo "exit $?" >>"$name.$mode.err"
    done
    timeout 120 "$build/smf98play" --render "log:$name.log" "$f" \
        >/dev/null 2>"$name.play.err"
    echo "exit $?" >>"$name.play.err"
done
