#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those missing, then checks
# that every command the chosen lanes call is on PATH.
#
# Usage: scripts/setup.sh [--windows]
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libjsoncpp-dev libstb-dev
          libtomlplusplus-dev
          googletest libgtest-dev libgmock-dev libbenchmark-dev libdeflate-dev
          clang-format clang libclang-rt-14-dev
          python3 python3-yaml libssl-dev openssl)
# command:package, for every command the native lanes call.
# clang and its runtime libraries (libFuzzer, the sanitizers) build the fuzz
# lane.
commands=(cmake:cmake ninja:ninja-build g++:g++ pkg-config:pkg-config
          clang-format:clang-format clang:clang clang++:clang
          python3:python3 node:nodejs npm:npm openssl:openssl)
if [[ "${1:-}" == "--windows" ]]; then
  # wine64 brings only the loader; the wine, wineserver and wineboot commands
  # come with the package wine. nsis and osslsigncode make and sign the
  # installer (scripts/package.sh).
  packages+=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev nsis osslsigncode)
  commands+=(x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix
             x86_64-w64-mingw32-gcc-posix:gcc-mingw-w64-x86-64-posix
             x86_64-w64-mingw32-windres:binutils-mingw-w64-x86-64
             x86_64-w64-mingw32-ar:binutils-mingw-w64-x86-64
             wine:wine wineserver:wine wineboot:wine
             dpkg-source:dpkg-dev makensis:nsis osslsigncode:osslsigncode
             x86_64-w64-mingw32-strip:binutils-mingw-w64-x86-64)
fi

missing=()
# The MCP SDK peer test needs Node.js with npm; a machine may already have
# them from elsewhere than Debian, so look for the commands.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

# A missing command stops here, named with its package, rather than as
# "command not found" deep inside a lane.
absent=0
for entry in "${commands[@]}"; do
  cmd=${entry%%:*} pkg=${entry#*:}
  if ! command -v "$cmd" >/dev/null; then
    echo "setup: command '$cmd' not found on PATH (Debian package $pkg)" >&2
    absent=1
  fi
done
if ! python3 -c 'import yaml, tomllib' 2>/dev/null; then
  echo "setup: python3 cannot import yaml and tomllib (Debian package python3-yaml, Python 3.11 or later)" >&2
  absent=1
fi
exit $absent
