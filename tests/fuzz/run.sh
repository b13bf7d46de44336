#!/usr/bin/env bash
# Usage: tests/fuzz/run.sh BUILD_DIR SECONDS TARGET...   (make fuzz, make fuzz-short)
#
# For each libFuzzer target built in BUILD_DIR:
#   1. its saved crash inputs, tests/fuzz/crashes/<target>/*, each run once: they are test cases
#      of faults fixed earlier and must all pass;
#   2. fuzzing for SECONDS, from its corpus BUILD_DIR/corpus/<target> (kept between runs) and its
#      seeds tests/fuzz/seeds/<target>/, with tests/fuzz/<target>.dict when there is one.
# One summary line per target. A crash (or timeout, or out-of-memory) input is copied to
# tests/fuzz/crashes/<target>/, so that every later run re-runs it; the run then fails. The
# output of each target is kept in BUILD_DIR/logs/<target>.log.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 3 ] || { echo "usage: $0 BUILD_DIR SECONDS TARGET..." >&2; exit 2; }
build=$(cd "$1" && pwd)
seconds=$2
shift 2

failed=0
for target in "$@"; do
  exe="$build/$target"
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  log="$build/logs/$target.log"
  saved="$here/crashes/$target"
  [ -x "$exe" ] || { echo "fuzz: $target: no executable $exe" >&2; exit 2; }
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  rm -f "$artifacts"/*
  : > "$log"

  # 1. The saved crash inputs: libFuzzer runs the files it is given once each, and fails on one
  # that still crashes.
  reruns=0
  rerun_failures=0
  for input in "$saved"/*; do
    [ -f "$input" ] || continue
    reruns=$((reruns + 1))
    if ! "$exe" "$input" >> "$log" 2>&1; then
      rerun_failures=$((rerun_failures + 1))
      echo "fuzz: $target: saved crash input $input fails again (see $log)" >&2
    fi
  done

  # 2. Fuzzing. The first folder takes the new corpus entries; the seeds are only read.
  folders=("$corpus")
  [ -d "$here/seeds/$target" ] && folders+=("$here/seeds/$target")
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  [ -f "$here/$target.dict" ] && options+=(-dict="$here/$target.dict")
  "$exe" "${options[@]}" "${folders[@]}" >> "$log" 2>&1
  status=$?

  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  crashes=0
  for artifact in "$artifacts"/*; do
    [ -f "$artifact" ] || continue
    crashes=$((crashes + 1))
    mkdir -p "$saved"
    cp "$artifact" "$saved/"
    echo "fuzz: $target: found $(basename "$artifact"), saved to $saved/ (rerun: $exe $saved/$(basename "$artifact"))" >&2
  done
  if [ "$status" -ne 0 ] && [ "$crashes" -eq 0 ]; then
    echo "fuzz: $target: libFuzzer exited with $status without an input to save (see $log)" >&2
    crashes=1
  fi
  printf 'fuzz: %-26s %12s executions in %ss, %d crashes, corpus %d inputs, saved crash inputs %d re-run, %d failing\n' \
    "$target" "${executions:-?}" "$seconds" "$crashes" \
    "$(find "$corpus" -type f | wc -l)" "$reruns" "$rerun_failures"
  if [ "$crashes" -ne 0 ] || [ "$rerun_failures" -ne 0 ]; then
    failed=1
  fi
done
exit "$failed"
