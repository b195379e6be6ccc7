#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs the named one, or every target when
# TARGET is missing or empty, for SECONDS each (default 60) over its corpus.
#   scripts/fuzz.sh [TARGET] [SECONDS]
# Inputs that find something are left in tests/fuzz/crashes/<target>/ (keep them: ./test.sh
# replays that folder); new coverage goes to build-fuzz/corpus/<target>/, the seeds stay as
# they are. FUZZ_JOBS (default 1) runs that many fuzzing processes per target. Exits non-zero
# when any target found a crash, hang (> 1 s per input), leak or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-}
seconds=${2:-60}
jobs=${FUZZ_JOBS:-1}
build=build-fuzz

scripts/setup.sh test
. scripts/ccache.sh
CXX=clang++-16 cmake -S . -B "$build" -G Ninja "${ccache_launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNIX_FUZZ=ON -DTARNIX_TESTS=OFF -DTARNIX_BENCH=OFF >/dev/null
cmake --build "$build" -j"${BUILD_JOBS:-3}" >/dev/null

if [ -n "$target" ]; then
  targets=("$target")
else
  mapfile -t targets < <(sed -n 's/^tarnix_fuzz_target(\([a-z0-9_]*\) .*/\1/p' tests/fuzz/CMakeLists.txt)
fi

# Readable stacks in reports, when a symbolizer is at hand.
sym=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[ -n "$sym" ] && export ASAN_SYMBOLIZER_PATH="$sym"

failed=0
for t in "${targets[@]}"; do
  prog="$build/tests/fuzz/fuzz_$t"
  [ -x "$prog" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  work="$build/corpus/$t"
  crashes="tests/fuzz/crashes/$t"
  mkdir -p "$work" "$crashes"
  # Shapes too large to keep in the repository are made afresh for every run.
  [ -x "tests/fuzz/seeds_$t.sh" ] && "tests/fuzz/seeds_$t.sh" "$work"
  # An input is a hang past 1 s; one API input may carry up to 10,000 pipelined requests
  # (the kept-alive limit), each about 0.2 ms under the sanitizers, so that target gets 5 s.
  limit=1
  [ "$t" = api_request ] && limit=5
  args=(-max_total_time="$seconds" -timeout="$limit" -rss_limit_mb=4096 -max_len=1100000
        -print_final_stats=1 -artifact_prefix="$crashes/")
  [ -f "tests/fuzz/$t.dict" ] && args+=(-dict="tests/fuzz/$t.dict")
  [ "$jobs" -gt 1 ] && args+=(-jobs="$jobs" -workers="$jobs")
  echo "== fuzz $t for ${seconds}s"
  log="$build/fuzz-$t.log"
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$prog" "${args[@]}" "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^(stat::|Done|#[0-9]+ *DONE)' "$log" | tail -8 || true
  else
    echo "fuzz: $t found something; see $log and $crashes/" >&2
    tail -40 "$log" >&2
    failed=1
  fi
done
exit "$failed"
