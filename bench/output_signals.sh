#!/usr/bin/env bash
# Signals at random points of renders, and SIGKILL at random points of smf98split
# replacing an output: the long campaigns of the output files' promises (bench/README.md).
#   bench/output_signals.sh [BUILD [ROUNDS [KILLS]]]
# ROUNDS (default 25) rounds of a WAV and a log render each, every action in turn (one
# SIGINT, SIGTERM or SIGHUP; two signals; SIGKILL) at a random point; KILLS (default 60)
# SIGKILLs of smf98split.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
rounds=${2:-25}
kills=${3:-60}
SMF98_SIGNAL_ROUNDS=$rounds "$build/tests/test_e2e" \
  --gtest_filter='OutputSafety.SignalsAtAnyPointOfARenderLeaveTheOldTargetOrAWholeNewOne' |
  grep -E -A3 'signal rounds|OK|FAILED|Failure|trace:'
python3 "$top/bench/output_kills.py" "$build/smf98split" "$kills" | tail -n 12
