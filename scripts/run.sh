#!/usr/bin/env bash
# Builds kalmet (optimised) and runs its main job: the version check and help.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/deps.sh native
cmake --preset default >/dev/null
cmake --build --preset default --target kalmet
build/default/cli/kalmet version
build/default/cli/kalmet help
