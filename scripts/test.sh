#!/usr/bin/env bash
# Installs what is missing, checks the formatting and that every source compiles alone, builds,
# and runs the whole test suite.
# VV_JOBS limits the compile jobs and the tests run at once (default: every processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
# Formatting first: it takes seconds, the build minutes.
"$root/scripts/check-format.sh"
# Every source compiles on its own, not only inside its unity batch (at most about 20 minutes
# on two cores).
"$root/scripts/check-sources.sh"
"$root/scripts/build.sh"
cd "${VV_BUILD_DIR:-$root/build}"
# A test that fails is run once more before the run counts as failed; its first failure stays
# in the output, so a test that fails now and then is still seen (and mended), but does not
# stop a whole run on a loaded machine.
ctest --output-on-failure --repeat until-pass:2 -j"${VV_JOBS:-$(nproc)}"
