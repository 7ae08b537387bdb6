#!/usr/bin/env bash
# Checks the style, then builds every lane and runs every test: the optimised
# build, the sanitizer build, the Windows build under Wine, and a bounded pass
# of every fuzz target. Ends with one summary line per lane.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/setup.sh --windows

status=0
summary=()
logs=$(mktemp -d)
trap 'rm -rf "$logs"
      WINEPREFIX=$PWD/build/windows/wineprefix wineserver -k >/dev/null 2>&1 ||
        true' EXIT

# Runs one lane's command, then records its tests and wall time.
#   run_lane NAME COMMAND...
run_lane() {
  local name=$1 start end result counts
  shift
  echo "=== lane: $name"
  start=$(date +%s)
  if "$@" 2>&1 | tee "$logs/$name.log"; then result=passed; else
    result=FAILED
    status=1
  fi
  end=$(date +%s)
  counts=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$logs/$name.log" |
           tail -n1 || true)
  if [[ -n "$counts" ]]; then
    local failed=${counts%% *} total=${counts##* }
    counts="$((total - failed)) passed, $failed failed"
  else
    counts="no test results"
  fi
  summary+=("$(printf '%-9s %-7s %-26s %5ss' "$name" "$result" "$counts" \
               $((end - start)))")
}

style_check() {
  git ls-files -z '*.cc' '*.h' '*.cpp' '*.hpp' |
    xargs -0 clang-format --dry-run --Werror || return 1
  echo "clang-format: $(git ls-files '*.cc' '*.h' '*.cpp' '*.hpp' | wc -l) files clean"
  scripts/check-layers.py
}

native_lane() {
  scripts/deps.sh native || return 1
  # Inside `if`, errexit is off: each step says itself when to stop.
  cmake --preset "$1" >/dev/null || return 1
  cmake --build --preset "$1" || return 1
  ctest --preset "$1"
}

# Windows lane: MinGW-w64 cross-build whose tests run under Wine, in a Wine
# prefix of its own inside the build tree. One test at a time: under Wine all
# tests share one pipe namespace.
windows_lane() {
  scripts/deps.sh windows || return 1
  cmake --preset windows >/dev/null || return 1
  cmake --build --preset windows || return 1
  export WINEPREFIX=$PWD/build/windows/wineprefix WINEDEBUG=-all
  # One Wine server for the whole run, and Wine's own background processes
  # started here, their output to the log: started by the first test instead,
  # they would inherit ctest's pipes and hold them open. Without Mono and
  # Gecko: no test needs them, and their installers would wait for an answer.
  mkdir -p "$WINEPREFIX"
  wineserver -k >/dev/null 2>&1 || true  # one left by an interrupted run
  wineserver -w >/dev/null 2>&1 || true
  wineserver -p </dev/null >/dev/null 2>&1 || return 1
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null \
    >build/windows/wineboot.log 2>&1 ||
    { cat build/windows/wineboot.log; return 1; }
  # A crash must fail its test: winedbg, attached by default, ends the crashed
  # program with exit code 0; with no debugger Wine ends it with the exception
  # code.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /d '' /f </dev/null >>build/windows/wineboot.log 2>&1
  local rc=0
  # A Wine process now and then dies as it starts, before any code of ours
  # runs (no output, a few milliseconds); such a test gets one more run.
  ctest --preset windows --repeat until-pass:2 || rc=1
  wineserver -k >/dev/null 2>&1 || true
  return $rc
}

run_lane style style_check
run_lane default native_lane default
run_lane sanitize native_lane sanitize
run_lane windows windows_lane
# 20 seconds per target: ten targets and the build stay within five minutes.
run_lane fuzz scripts/fuzz.sh "${KALMET_FUZZ_SECONDS:-20}"

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
