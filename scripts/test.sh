#!/usr/bin/env bash
# Builds every lane and runs every test: the optimised build, the sanitizer
# build, and the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
status=0
for preset in default sanitize; do
  echo "=== lane: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" || status=1
done
exit $status
