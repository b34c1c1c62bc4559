#!/usr/bin/env bash
# Builds an optimised tree (no sanitizers, no tests) in a build directory of its own
# (BENCH_BUILD_DIR, default build-bench), so it never reconfigures the one the other scripts
# share, and runs the link benchmarks. JOBS overrides the number of parallel compile jobs.
#
# How long each part takes on an otherwise idle 8-core machine: the build a few minutes the
# first time, seconds after; link_bench about 45 s, each figure printed as it is measured
# (the longest wait, -D beside a hostile host's 12 s, is the gap between two lines);
# link_server_bench about a minute: the round trips in a few seconds, then 8 clients reading through one link
# server, LINK_SERVER_BENCH_LOAD gets each (default 4000: about 35 s at 1000 gets a
# second, 50 s at 650; 40000, the long run, takes 5 to 9 minutes), with a
# progress line every 5 s. Ctrl-C (or SIGTERM) during the load stops it after the gets
# under way and reports the others as cut short.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build-bench}
BUILD_DIR=$build BUILD_TYPE=Release UPDATER_SANITIZE=OFF UPDATER_TSAN=OFF UPDATER_TESTS=OFF \
  bash "$top/scripts/build.sh" link_bench link_server_bench updater modsim usbbed_tool
# Each line as it is printed, also into a pipe or a log.
echo "== link_bench: the link path, discovery and updates (about 45 s)"
stdbuf -oL "$build/bench/link_bench/link_bench"
echo "== link_server_bench: round trips through a link server, then its load (about a minute;" \
  "LINK_SERVER_BENCH_LOAD=${LINK_SERVER_BENCH_LOAD:-4000} gets per client)"
stdbuf -oL "$build/bench/link_server_bench/link_server_bench"
