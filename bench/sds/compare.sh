#!/usr/bin/env bash
# Runs the security-document benchmark, which ends with its rates and ratios:
# sds in memory beside OpenSSL doing the same work, and sds file to file beside
# sds in memory and the floor the disk sets, measured in the same run; then
# `openssl speed` itself in both directions for reference.
# Usage: bench/sds/compare.sh [build dir] [benchmark options]
set -euo pipefail
build="${1:-$(dirname "$0")/../../build}"
shift || true
"$build/bin/sds_bench" --benchmark_counters_tabular=true "$@"
for direction in "" -decrypt; do
    echo
    echo "openssl speed ${direction:+$direction }-evp aes-128-cbc (bytes per second by block size):"
    openssl speed -seconds 2 $direction -evp aes-128-cbc 2>/dev/null | tail -n 3
done
