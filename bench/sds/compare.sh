#!/usr/bin/env bash
# Runs the security-document benchmark, which ends with its rates beside OpenSSL's
# AES-128-CBC measured in the same run, and then `openssl speed` itself for reference.
# Usage: bench/sds/compare.sh [build dir]
set -euo pipefail
build="${1:-$(dirname "$0")/../../build}"
"$build/bin/sds_bench" --benchmark_counters_tabular=true
echo
echo "openssl speed -evp aes-128-cbc (bytes per second by block size):"
openssl speed -seconds 2 -evp aes-128-cbc 2>/dev/null | tail -n 3
