#!/bin/sh
# bench_heard's campaign: as root and as an unprivileged user, on the machine as it is and
# with all but two processors busy (busy loops of the benchmark's own), ROUNDS times each
# (3 unless given), one log a run in OUT (a new folder under /tmp unless given). Each log
# starts with the time and the load average at its start.
#
#   bench/heard_runs.sh BUILD [ROUNDS [OUT]]
set -eu
build=${1:?usage: bench/heard_runs.sh BUILD [ROUNDS [OUT]]}
rounds=${2:-3}
out=${3:-$(mktemp -d /tmp/smf98-heard-runs-XXXXXX)}
mkdir -p "$out"
bench=$build/bench/bench_heard
busy=$(($(nproc) - 2))
[ "$busy" -ge 0 ] || busy=0
status=0
for load in quiet busy; do
    for round in $(seq 1 "$rounds"); do
        for user in root unprivileged; do
            log=$out/$load-$round-$user.log
            {
                echo "start $(date -u +%H:%M:%S) load $(cut -d' ' -f1 /proc/loadavg) user $user busy $([ $load = busy ] && echo $busy || echo 0)"
                if [ $load = busy ]; then set -- --busy "$busy"; else set --; fi
                if [ $user = root ]; then
                    "$bench" "$@"
                else
                    setpriv --reuid=65534 --regid=65534 --clear-groups "$bench" "$@"
                fi
            } > "$log" 2>&1 || status=1
            echo "$log: $(tail -n 1 "$log")"
        done
    done
done
echo "logs in $out"
exit $status
