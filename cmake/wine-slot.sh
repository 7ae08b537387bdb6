#!/usr/bin/env bash
# Runs a Windows test program under Wine in the Wine prefix of its test slot.
#
# Under Wine every program of one prefix shares one wineserver, and so one
# pipe namespace: tests that ran side by side in one prefix would meet each
# other's pipes. ctest hands each test one "wine" slot of the resource file
# (CTEST_RESOURCE_GROUP_0_WINE="id:N,slots:1"); slot 0 runs in $WINEPREFIX,
# slot N in $WINEPREFIX-N, each prefix with a wineserver of its own. Without a
# slot (test discovery, a test run by hand) the program runs in $WINEPREFIX.
#
# Usage: wine-slot.sh WINE PROGRAM [ARGS...]
set -euo pipefail
wine=$1
shift
slot=${CTEST_RESOURCE_GROUP_0_WINE:-}
if [[ $slot =~ ^id:([0-9]+), ]]; then
  id=${BASH_REMATCH[1]}
  if [[ $id != 0 ]]; then
    export WINEPREFIX=${WINEPREFIX:?the base of the slot prefixes}-$id
  fi
fi
exec "$wine" "$@"
