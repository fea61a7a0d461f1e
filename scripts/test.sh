#!/usr/bin/env bash
# Installs what is missing, builds the project twice (Release, and
# RelWithDebInfo with AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# the whole test suite in both; then the fuzzers, if there are any.
# Runs unattended: no display and no terminal needed. Exit status 0 only when
# every step passed.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
test_timeout=${TEST_TIMEOUT:-300}

# Sanitizer reports end the test that triggers them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0}

summary=()
failed=0
start_all=$SECONDS

# step NAME COMMAND...: runs the command, records PASS/FAIL with its duration.
step() {
  local name=$1
  shift
  local start=$SECONDS
  echo
  echo "=== $name"
  if "$@" </dev/null; then
    summary+=("PASS  $name ($((SECONDS - start)) s)")
    return 0
  fi
  summary+=("FAIL  $name ($((SECONDS - start)) s)")
  failed=1
  return 1
}

skip() { summary+=("SKIP  $1"); }

# build_and_test LABEL DIR CTEST_ARGS CMAKE_ARGS...
# A failed build still runs the tests that did build (ninja keeps going), so
# one broken target does not hide the state of the rest.
build_and_test() {
  local label=$1 dir=$2 ctest_args=$3
  shift 3
  if step "configure ($label)" cmake -S . -B "$dir" -G Ninja -DBUILD_TESTING=ON "$@"; then
    step "build ($label)" cmake --build "$dir" -j "$jobs" -- -k 0 || true
    # shellcheck disable=SC2086
    if ! step "tests ($label)" ctest --test-dir "$dir" --output-on-failure -j "$jobs" \
      --timeout "$test_timeout" $ctest_args; then
      # The summary is what a reader of the log's end sees: name the tests.
      local failed_list=$dir/Testing/Temporary/LastTestsFailed.log test
      if [ -s "$failed_list" ]; then
        while IFS= read -r test; do summary+=("        failed: ${test#*:}"); done <"$failed_list"
      fi
    fi
  else
    skip "build and tests ($label): configure failed"
  fi
}

step "install dependencies" scripts/install-deps.sh || true
step "format" scripts/check-format.sh || true

build_and_test "Release" build-ci "" -DCMAKE_BUILD_TYPE=Release
# The end-to-end tests drive whole programs through Xvfb and real time; under
# the sanitizers they only repeat what the release run showed, slowly.
# -O1 -g1: the sanitizers need no more to find what they find, line tables
# are enough for their reports, and it halves the build on a small machine.
build_and_test "ASan+UBSan" build-ci-asan "-LE e2e" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSANITIZE=ON -DBUILD_BENCHMARKS=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"

# The camera grabber threads and the SURF worker pool under ThreadSanitizer:
# only their own tests, as OpenCV and Qt are not instrumented (nor TBB, which
# runs OpenCV's own parallel loops: scripts/tsan.supp).
tsan_tests() {
  cmake -S . -B build-ci-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE_THREAD=ON \
    -DBUILD_BENCHMARKS=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" >/dev/null &&
    cmake --build build-ci-tsan -j "$jobs" --target platform_tests waymark_features_tests &&
    TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} \
      build-ci-tsan/platform/platform_tests --gtest_filter='LatestFrame.*' &&
    TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 suppressions=$PWD/scripts/tsan.supp} \
      build-ci-tsan/waymark/features/waymark_features_tests \
      --gtest_filter='SurfPool.*:SurfThreads.*:SurfTablePaths.*'
}
step "ThreadSanitizer (live frames, SURF threads)" tsan_tests || true

# The fuzzer reports every few seconds and the readers explain each rejected
# input: all of it goes to a log, and one line says how it went.
fuzz_log=${FUZZ_BUILD_DIR:-build-fuzz}/fuzz.log
fuzz_quietly() {
  mkdir -p "$(dirname "$fuzz_log")"
  if scripts/run-fuzz.sh 30 >"$fuzz_log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$fuzz_log" | tail -n 1)
    echo "fuzz: ${runs:-?} inputs in 30 s, no crash, hang or leak (log: $fuzz_log)"
    return 0
  fi
  echo "fuzz: FAILED (log: $fuzz_log); its end:"
  tail -n 20 "$fuzz_log"
  return 1
}
if [ -x scripts/run-fuzz.sh ]; then
  step "fuzz (30 s)" fuzz_quietly || true
else
  skip "fuzz: no scripts/run-fuzz.sh"
fi

echo
echo "=== Summary ($((SECONDS - start_all)) s)"
printf '  %s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "FAILED"
  exit 1
fi
echo "ALL PASSED"
