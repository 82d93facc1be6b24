#!/usr/bin/env bash
# Threads under 3,000 simultaneous first reads of uncached 1 KiB files, and
# another path's latency meanwhile, for this tree's service and for one built
# from BASE_REV (default: the parent of the first commit not on main), in one
# run (bench/threads.cpp). The peer is built in build-base/ from `git archive`.
# Needs: build/qel and build/bench_threads (cmake -DQEL_BUILD_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."

CLIENTS=${CLIENTS:-3000}
BASE_REV=${BASE_REV:-$(git merge-base HEAD main 2> /dev/null || git rev-parse HEAD)}
JOBS=${JOBS:-4}
if [[ ! -x build-base/build/qel || "$(cat build-base/rev 2> /dev/null)" != "$BASE_REV" ]]; then
  rm -rf build-base
  mkdir -p build-base/src
  git archive "$BASE_REV" | tar -x -C build-base/src
  cmake -S build-base/src -B build-base/build -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build build-base/build -j "$JOBS" --target qel > /dev/null
  echo "$BASE_REV" > build-base/rev
fi
ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"
echo "base: $BASE_REV"
build/bench_threads "$CLIENTS" build/qel build-base/build/qel
