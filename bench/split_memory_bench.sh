#!/bin/sh
# Peak memory of smf98split on 64 MiB inputs, against the input's size: a format 0 file of
# two-byte events under running status (the densest), the same as sixteen tracks of
# format 1, a format 0 file of three-byte events each with its status byte, and a format 0
# file of long sysex events. Each in the split (the default) and the merge (--format 0),
# its peak resident set from /usr/bin/time.
#   bench/split_memory_bench.sh BUILD [WORKDIR]
set -eu
build=$(cd "${1:?build folder}" && pwd)
work=${2:-/tmp/smf98-split-memory}
mkdir -p "$work"
cd "$work"
python3 - <<'PY'
import struct
size = 64 * 1024 * 1024
def mthd(fmt, n): return b'MThd' + struct.pack('>IHHH', 6, fmt, n, 96)
def mtrk(d): return b'MTrk' + struct.pack('>I', len(d)) + d
eot = bytes([0, 0xFF, 0x2F, 0])
def track(start, unit, room):
    n = (room - len(start) - len(eot)) // len(unit)
    return start + unit * n + eot
room = size - 14 - 8
open('dense0.mid', 'wb').write(mthd(0, 1) + mtrk(track(bytes([0, 0x90, 0x3C, 0x40]), bytes([0, 0x3C, 0x40]), room)))
per = (size - 14) // 16 - 8
open('dense1.mid', 'wb').write(mthd(1, 16) + b''.join(
    mtrk(track(bytes([0, 0x90 | c, 0x3C, 0x40]), bytes([0, 0x3C, 0x40]), per)) for c in range(16)))
open('status0.mid', 'wb').write(mthd(0, 1) + mtrk(track(b'', bytes([0, 0x91, 0x3C, 0x40]), room)))
sysex = bytes([0, 0xF0, 0x81, 0x00]) + bytes(127) + bytes([0xF7])
open('sysex0.mid', 'wb').write(mthd(0, 1) + mtrk(track(b'', sysex, room)))
PY
printf '%-12s %-12s %12s %10s %8s\n' file mode "peak KiB" "x input" seconds
for f in dense0.mid dense1.mid status0.mid sysex0.mid; do
    in_kib=$(( $(stat -c %s "$f") / 1024 ))
    for mode in split merge; do
        opts=""
        [ "$mode" = merge ] && opts="--format 0"
        rm -f out.mid
        # shellcheck disable=SC2086
        /usr/bin/time -f '%M %e' -o time.txt "$build/smf98split" $opts "$f" out.mid
        read -r peak secs <time.txt
        ratio=$(awk -v p="$peak" -v i="$in_kib" 'BEGIN { printf "%.2f", p / i }')
        printf '%-12s %-12s %12s %10s %8s\n' "$f" "$mode" "$peak" "$ratio" "$secs"
    done
done
