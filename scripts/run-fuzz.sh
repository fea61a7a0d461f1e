#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and
# fuzzes the route store readers for SECONDS seconds, starting from the seed
# corpus in fuzz/corpus/. Exits non-zero when the fuzzer finds a crash, a
# hang or a leak; the input that caused it is left in the build directory
# (artifacts/) and should be added to fuzz/corpus/ as a regression input.
#
#   scripts/run-fuzz.sh SECONDS        (FUZZ_BUILD_DIR overrides build-fuzz/)
set -euo pipefail

seconds="${1:?usage: scripts/run-fuzz.sh SECONDS}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"

if ! command -v clang++ >/dev/null; then
  echo "run-fuzz: clang++ not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target fuzz_route_store

# The fuzzer adds what it learns to its working corpus; keep the seeds clean.
work="$build/corpus/route_store"
artifacts="$build/artifacts"
mkdir -p "$work" "$artifacts"
cp "$root"/fuzz/corpus/route_store/* "$work"/

# -close_fd_mask=2: the readers explain every rejected file on standard error;
# libFuzzer keeps its own copy of it for its reports.
status=0
"$build/fuzz/fuzz_route_store" "$work" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
  -dict="$root/fuzz/route_store.dict" -close_fd_mask=2 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" || status=$?

if [ "$status" -ne 0 ]; then
  echo "run-fuzz: fuzz_route_store failed (status $status); inputs in $artifacts:" >&2
  ls -l "$artifacts" >&2
fi
exit "$status"
