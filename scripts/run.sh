#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" velmora-work
# The working folder is the repository, where the pinned agent runtime was installed.
cd "$root"
exec "${VV_BUILD_DIR:-$root/build}/velmora-work" "$@"
