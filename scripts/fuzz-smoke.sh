#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a few seconds from its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-5}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

for target in build/fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/corpus/${name%_fuzz}"
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -artifact_prefix="build/fuzz/$name-" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 "${args[@]}" 2>"build/fuzz/$name.log" \
    || { tail -50 "build/fuzz/$name.log"; exit 1; }
done
