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
# One Wine server for the whole run, and Wine's own background processes
# started here, their output to the log: started by the first test instead,
# they would inherit ctest's pipes and hold them open. Without Mono and Gecko:
# no test needs them, and their installers would wait for an answer.
mkdir -p "$WINEPREFIX"
wineserver -k >/dev/null 2>&1 || true  # one left by an interrupted run
wineserver -w >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1
WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null \
  >build/windows/wineboot.log 2>&1 ||
  { cat build/windows/wineboot.log; exit 1; }
# A crash must fail its test: winedbg, attached by default, ends the crashed
# program with exit code 0; with no debugger Wine ends it with the exception
# code.
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Debugger /d '' /f </dev/null >>build/windows/wineboot.log 2>&1
ctest --preset windows || status=1
exit $status
