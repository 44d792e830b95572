#!/usr/bin/env bash
# Runs libFuzzer targets for a long while each, at the lowest priority, and keeps what they learn.
#
#   scripts/fuzz-long.sh SECONDS [TARGET...]
#
# TARGET is a name such as pairing_code or pairing_code_fuzz; without any, every target runs,
# one after another. Each starts from fuzz/corpus/<name>/ and explores in build/fuzz/long/<name>/;
# afterwards the inputs that reached new code are merged back into fuzz/corpus/<name>/ (libFuzzer's
# -merge=1 adds only those, so the corpus stays small). A crash leaves its input in
# build/fuzz/long/ and makes the script fail once every target has had its turn.
# One summary line per target goes to standard output (and build/fuzz/long/summary.txt).
# FUZZ_BUILD=0 skips the build (when another run of this script is building or has just built).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 1 || ! "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
seconds="$1"
shift

if [[ "${FUZZ_BUILD:-1}" != 0 ]]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
fi

targets=()
if [[ $# -eq 0 ]]; then
  for binary in build/fuzz/fuzz/*_fuzz; do
    [[ -x "$binary" ]] && targets+=("$(basename "${binary%_fuzz}")")
  done
else
  for name in "$@"; do targets+=("${name%_fuzz}"); done
fi

work=build/fuzz/long
mkdir -p "$work"
failed=0
for name in "${targets[@]}"; do
  binary="build/fuzz/fuzz/${name}_fuzz"
  if [[ ! -x "$binary" ]]; then
    echo "fuzz-long: no target $name" >&2
    failed=1
    continue
  fi
  corpus="fuzz/corpus/$name"
  grown="$work/$name"
  log="$work/$name.log"
  mkdir -p "$corpus" "$grown"
  status=0
  nice -n 19 "$binary" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$work/$name-" "$grown" "$corpus" >"$log" 2>&1 || status=$?
  nice -n 19 "$binary" -merge=1 -rss_limit_mb=2048 -timeout=10 "$corpus" "$grown" >"$work/$name.merge.log" 2>&1 || true
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  files="$(find "$corpus" -type f | wc -l)"
  bytes="$(find "$corpus" -type f -printf '%s\n' | awk '{ total += $1 } END { print total + 0 }')"
  outcome="clean"
  if [[ $status -ne 0 ]]; then
    outcome="FAILED (exit $status; see $log)"
    failed=1
  fi
  line="$name: ${executions:-?} executions in ${seconds}s, corpus $files files ($bytes bytes), $outcome"
  echo "$line" | tee -a "$work/summary.txt"
done
exit "$failed"
