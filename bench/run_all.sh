#!/bin/bash
# Runs every benchmark against the release build and prints each figure beside its
# baseline from the same run, with their ratio. Not part of CI.
#   cmake --preset linux-release && cmake --build --preset linux-release
#   bench/run_all.sh            # QN_BIN, QN_BASE_BIN and BENCH_DIR may point elsewhere
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../build/linux-release"
export QN_BIN="${QN_BIN:-$build/quill_nest}"
[ -x "$QN_BIN" ] || { echo "no $QN_BIN: cmake --preset linux-release && cmake --build --preset linux-release" >&2; exit 1; }
py=/usr/bin/python3
cd "$here"

echo "== HMAC-SHA256 in process (Google Benchmark over qn::hmac_hex)"
if [ -x "$build/hmac_bench" ]; then
  "$build/hmac_bench" --benchmark_min_time=0.5
else
  echo "hmac_bench not built (Google Benchmark missing); the HAS figure uses Python's hmac"
fi

echo "== handshakes"
"$py" handshake_bench.py

echo "== 100,000 received keys re-offered with HAS, beside the earlier build"
base_bin="${QN_BASE_BIN:-$("$here/base_binary.sh")}"
"$py" has_bench.py --hmac-bench "$build/hmac_bench" --base-bin "$base_bin"

echo "== 1,000 files of 100 KiB on one session (written to ${BENCH_DIR:-${TMPDIR:-/tmp}})"
"$py" small_files_bench.py --dir "${BENCH_DIR:-${TMPDIR:-/tmp}}" --strace
"$py" small_files_bench.py --dir "${BENCH_DIR:-${TMPDIR:-/tmp}}" --sessions 16 --files 300 --rounds 9 --strace

echo "== quill_send: one 1 GiB file, and 100,000 sent files re-offered"
QN_SEND="${QN_SEND:-$build/quill_send}" "$py" send_bench.py --dir "${BENCH_DIR:-${TMPDIR:-/tmp}}"

echo "== quill_send -j 16 beside another phone"
QN_SEND="${QN_SEND:-$build/quill_send}" "$py" shares_bench.py --dir "${BENCH_DIR:-${TMPDIR:-/tmp}}"

echo "== uploads (about 5 GiB written to ${BENCH_DIR:-${TMPDIR:-/tmp}})"
"$py" upload_bench.py --dir "${BENCH_DIR:-${TMPDIR:-/tmp}}"
