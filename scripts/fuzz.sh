#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (ASan + UBSan) in build/fuzz and runs each
# for a while from its seed corpus in tests/fuzz/corpus/<target>. New inputs go to a scratch
# directory, never into the tree; a crash leaves its input in build/fuzz/findings.
#   scripts/fuzz.sh [seconds per target] [target ...]     (default: 5 seconds, every target)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
SECONDS_EACH="${1:-5}"
shift || true
BUILD="${ZV_FUZZ_BUILD_DIR:-$ROOT/build/fuzz}"
export PATH="$ROOT/.venv/bin:$PATH"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DZV_FUZZ=ON -DZV_BUILD_TESTS=OFF -DZV_BUILD_PYTHON=OFF ${ZV_FUZZ_CMAKE_ARGS:-} >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$BUILD" --target "${targets[@]/#/fuzz_}"

mkdir -p "$BUILD/findings"
status=0
for t in "${targets[@]}"; do
  scratch="$(mktemp -d)"
  echo "fuzz_$t: ${SECONDS_EACH}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$BUILD/findings/$t-" -print_final_stats=1 \
      "$scratch" "tests/fuzz/corpus/$t" >"$BUILD/fuzz_$t.log" 2>&1; then
    echo "fuzz_$t FAILED; see $BUILD/fuzz_$t.log and $BUILD/findings" >&2
    tail -40 "$BUILD/fuzz_$t.log" >&2
    status=1
  fi
  rm -rf "$scratch"
done
exit $status
