#!/usr/bin/env bash
# The long versions of the reliability tests (docs/reliability.md): the whole chain with the relay
# killed and the network cut for a while, then many requests and reconnects while the machine's
# side is watched for leaks. Prints the figures and appends them to build/<preset>/soak.txt.
#
#   scripts/soak.sh [--seconds N] [--requests N] [--reconnects N] [--preset asan|dev|release]
#
# Defaults: 120 s of faults, 10000 requests, 200 reconnects, the asan build.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=120
requests=10000
reconnects=200
preset=asan
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --requests) requests="$2"; shift 2 ;;
    --reconnects) reconnects="$2"; shift 2 ;;
    --preset) preset="$2"; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

build="build/$preset"
cmake --preset "$preset" >/dev/null
cmake --build "$build" --target chain_faults_test quillory-relay quillory-agent quillory-test-host
test="$(find "$build" -name chain_faults_test -type f -perm -u+x | head -1)"
report="$build/soak.txt"
echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $preset: --seconds $seconds --requests $requests --reconnects $reconnects" >>"$report"

QUILLORY_SOAK_SECONDS="$seconds" QUILLORY_SOAK_REQUESTS="$requests" QUILLORY_SOAK_RECONNECTS="$reconnects" \
QUILLORY_SOAK_REPORT="$PWD/$report" nice -n 19 "$test"
echo "figures appended to $report"
