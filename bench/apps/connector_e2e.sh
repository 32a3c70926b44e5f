#!/usr/bin/env bash
# A connector run end to end against straight posts to Vector's collector
# source, in one process (see bench/apps/connector_e2e_bench.cpp): the paged fake
# API, the run, the forwarder, the Vector stand-in, the ClickHouse stand-in
# ($ORVANEL_TEST_CLICKHOUSE when set, else one started by the benchmark).
# Goal: the run lands at least 0.7x the rows per second.
#   bench/apps/connector_e2e.sh [build-dir] [records]   (RECORDS: 20000)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/bench/connector_e2e_bench
[ -x "$bin" ] || { echo "build connector_e2e_bench first (scripts/build connector_e2e_bench)"; exit 1; }
export ORVANEL_VECTOR_BINARY=${ORVANEL_VECTOR_BINARY:-$build/standins/vector/vector}
export ORVANEL_SOURCE_DIR=$root
export ORVANEL_TEST_TMP=${ORVANEL_TEST_TMP:-$(mktemp -d)}
"$bin" "${2:-${RECORDS:-20000}}"
