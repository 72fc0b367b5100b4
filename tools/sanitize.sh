#!/usr/bin/env bash
# Builds the whole suite with a sanitizer and runs it on a virtual X display:
#   bash tools/sanitize.sh asan   # AddressSanitizer, LeakSanitizer and UBSan, in build-asan
#   bash tools/sanitize.sh tsan   # ThreadSanitizer, in build-tsan
# Further arguments go to ctest. JOBS sets the parallel jobs of the build and the tests;
# counted runs (the figures a change quotes) use the default, 2.
# Non-zero when a test fails or any sanitizer report was written, by a test or by a server
# that an end-to-end test started.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/suite.sh
kind=${1:-}
shift || true
jobs=${JOBS:-2}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
case "$kind" in
  asan) flags="-fsanitize=address,undefined -fno-omit-frame-pointer" ;;
  tsan) flags="-fsanitize=thread" ;;
  *) echo "usage: $0 asan|tsan [ctest arguments]" >&2; exit 2 ;;
esac
dir="build-$kind"
bash tools/deps.sh
# Sanitized tests run several times slower: each gets ten minutes.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DZR_BUILD_BENCH=OFF -DZR_TEST_TIMEOUT=600 \
  "${launcher[@]}" >/dev/null
cmake --build "$dir" -j"$jobs"
start_display
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
# Every test's whole output, passed or failed, goes to the JUnit file: the Testing
# folder's own log is rewritten by any listing of the tests (the time-out check runs one).
results="$PWD/$dir/Testing/sanitize-results.xml"
rm -f "$results"
size=$((64 * 1024 * 1024))
status=0
run_ctest "$dir" -j"$jobs" --output-junit "$results" --test-output-size-passed "$size" \
  --test-output-size-failed "$size" "$@" || status=$?
# A report in a test that passes is still a fault: count them.
pattern='ERROR: [A-Za-z]+Sanitizer|WARNING: ThreadSanitizer|: runtime error: '
if [ ! -f "$results" ]; then
  echo "no test results in $results" >&2
  exit 1
fi
reports=$(grep -cE "$pattern" "$results" || true)
echo "Sanitizer reports: $reports (in $results)"
if [ "$reports" -ne 0 ]; then
  grep -nE "$pattern" "$results" | head -20
  status=1
fi
exit "$status"
