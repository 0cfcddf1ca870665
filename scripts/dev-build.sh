#!/usr/bin/env bash
# The edit-compile loop: builds only the named targets (default: the program, velmora-work)
# into ./build-dev (or $VV_DEV_BUILD_DIR), configured without unity batches and at -O1, so that
# an edited source recompiles alone and only what links it relinks. The first build compiles
# every file once (the compiler cache keeps them). VV_JOBS limits the parallel compile jobs
# (default: every processor). scripts/build.sh stays the build that scripts/test.sh and the
# benchmarks use.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VV_DEV_BUILD_DIR:-$root/build-dev}

export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-include_file_mtime,include_file_ctime,time_macros}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Dev -DCMAKE_CXX_FLAGS_DEV=-O1 \
    -DCMAKE_C_FLAGS_DEV=-O1 -DVV_UNITY_BATCH=1 >/dev/null
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(velmora-work)
cmake --build "$build" --target "${targets[@]}" -- -j"${VV_JOBS:-$(nproc)}"
