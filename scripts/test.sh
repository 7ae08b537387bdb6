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

# Windows lane: MinGW-w64 cross-build whose tests run under Wine, in a Wine
# prefix of its own inside the build tree. One test at a time: under Wine all
# tests share one pipe namespace.
echo "=== lane: windows"
scripts/setup.sh --windows
scripts/windows-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows
export WINEPREFIX=$PWD/build/windows/wineprefix WINEDEBUG=-all
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  wineboot -i >build/windows/wineboot.log 2>&1 ||
    { cat build/windows/wineboot.log; exit 1; }
fi
# One Wine server for the whole run rather than one per test program.
wineserver -p
ctest --preset windows || status=1
exit $status
