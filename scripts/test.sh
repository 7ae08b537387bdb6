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
      for p in "$PWD"/build/windows/wineprefix "$PWD"/build/windows/wineprefix-*; do
        [[ -d $p ]] && { WINEPREFIX=$p wineserver -k >/dev/null 2>&1 || true; }
      done' EXIT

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

# Prepares one Wine prefix: its own wineserver, and Wine's own background
# processes started here, their output to the log: started by the first test
# instead, they would inherit ctest's pipes and hold them open. Without Mono
# and Gecko: no test needs them, and their installers would wait for an
# answer.
#   init_wine_prefix PREFIX LOG
init_wine_prefix() {
  local log=$2
  export WINEPREFIX=$1
  mkdir -p "$WINEPREFIX"
  wineserver -k >/dev/null 2>&1 || true  # one left by an interrupted run
  wineserver -w >/dev/null 2>&1 || true
  wineserver -p </dev/null >/dev/null 2>&1 || return 1
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null >"$log" 2>&1 ||
    { cat "$log"; return 1; }
  # A crash must fail its test: winedbg, attached by default, ends the crashed
  # program with exit code 0; with no debugger Wine ends it with the exception
  # code.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /d '' /f </dev/null >>"$log" 2>&1
}

# Windows lane: MinGW-w64 cross-build whose tests run under Wine. Under Wine
# all programs of one prefix share one pipe namespace, so each parallel test
# slot has a prefix (and wineserver) of its own: slot 0 in
# build/windows/wineprefix, slot N in build/windows/wineprefix-N, as
# cmake/wine-slot.sh picks them; as many slots as cores.
windows_lane() {
  scripts/deps.sh windows || return 1
  cmake --preset windows >/dev/null || return 1
  cmake --build --preset windows || return 1
  export WINEDEBUG=-all
  local base=$PWD/build/windows/wineprefix slots i prefix rc=0 pids=() ids
  slots=$(nproc)
  for ((i = 0; i < slots; i++)); do
    prefix=$base
    ((i > 0)) && prefix=$base-$i
    init_wine_prefix "$prefix" "build/windows/wineboot-$i.log" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || rc=1; done
  ((rc == 0)) || return 1
  ids=$(for ((i = 0; i < slots; i++)); do
          printf '%s{"id":"%d","slots":1}' "$( ((i)) && echo ,)" "$i"
        done)
  printf '{"version":{"major":1,"minor":0},"local":[{"wine":[%s]}]}\n' \
    "$ids" >build/windows/wine-slots.json
  export WINEPREFIX=$base
  # A Wine process now and then dies as it starts, before any code of ours
  # runs (no output, a few milliseconds); such a test gets one more run.
  ctest --preset windows --repeat until-pass:2 -j "$slots" \
    --resource-spec-file "$PWD/build/windows/wine-slots.json" || rc=1
  for ((i = 0; i < slots; i++)); do
    prefix=$base
    ((i > 0)) && prefix=$base-$i
    WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
  done
  return $rc
}

run_lane style style_check
run_lane default native_lane default
run_lane sanitize native_lane sanitize
run_lane windows windows_lane
# 20 seconds per target, a target per core at once: ten targets take under
# two minutes on two cores, the build aside.
run_lane fuzz scripts/fuzz.sh "${KALMET_FUZZ_SECONDS:-20}"

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
