#!/bin/sh
# The timing campaign: bench_heard and bench_playback, as root and as an unprivileged user,
# on the machine as it is and with all but two processors busy (busy loops: bench_heard's
# own, and for bench_playback loops of this script's), ROUNDS times each (3 unless given),
# one log a run in OUT (a new folder under /tmp unless given). Each log starts with the time
# and the load average at its start. BENCHES names which to run ("heard playback" unless
# set); PLAYBACK_SECONDS is bench_playback's length (30 unless set).
#
#   bench/heard_runs.sh BUILD [ROUNDS [OUT]]
set -eu
build=${1:?usage: bench/heard_runs.sh BUILD [ROUNDS [OUT]]}
rounds=${2:-3}
out=${3:-$(mktemp -d /tmp/smf98-heard-runs-XXXXXX)}
benches=${BENCHES:-heard playback}
seconds=${PLAYBACK_SECONDS:-30}
mkdir -p "$out"
chmod a+rwx "$out"
busy=$(($(nproc) - 2))
[ "$busy" -ge 0 ] || busy=0
status=0
loops=""
start_loops() {
    loops=""
    i=0
    while [ "$i" -lt "$1" ]; do
        sh -c 'while :; do :; done' &
        loops="$loops $!"
        i=$((i + 1))
    done
}
stop_loops() {
    [ -z "$loops" ] || kill $loops 2>/dev/null || true
    [ -z "$loops" ] || wait $loops 2>/dev/null || true
    loops=""
}
trap 'stop_loops' EXIT INT TERM
as_user() {
    if [ "$1" = root ]; then
        shift
        "$@"
    else
        shift
        setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
    fi
}
for load in quiet busy; do
    n=0
    [ $load = quiet ] || n=$busy
    for round in $(seq 1 "$rounds"); do
        for user in root unprivileged; do
            for bench in $benches; do
                log=$out/$bench-$load-$round-$user.log
                {
                    echo "start $(date -u +%H:%M:%S) load $(cut -d' ' -f1 /proc/loadavg) user $user busy $n"
                    case $bench in
                    heard)
                        if [ "$n" -gt 0 ]; then set -- --busy "$n"; else set --; fi
                        as_user "$user" "$build/bench/bench_heard" "$@"
                        ;;
                    playback)
                        start_loops "$n"
                        st=0
                        as_user "$user" "$build/bench/bench_playback" "$seconds" || st=$?
                        stop_loops
                        [ "$st" -eq 0 ]
                        ;;
                    esac
                } > "$log" 2>&1 || status=1
                echo "$log: $(tail -n 1 "$log")"
            done
        done
    done
done
echo "logs in $out"
exit $status
