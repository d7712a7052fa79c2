#!/usr/bin/env bash
# Fuzzes the parsers of outside input (the targets in fuzz/) with libFuzzer, under AddressSanitizer and
# UndefinedBehaviorSanitizer, for FUZZ_SECONDS seconds each (default 600).
#
#   scripts/fuzz.sh                    every target, one after another
#   scripts/fuzz.sh relay_event ...    only these
#
# Installs clang-16 and its runtime (libclang-rt-16-dev) when they are missing, builds build/fuzz, and runs
# each target over its seed corpus (fuzz/corpus/<target>), the cases found before (fuzz/regressions/<target>)
# and the inputs it found interesting in earlier runs (build/fuzz/corpus/<target>, not kept in the
# repository). A crash, leak, time-out or failed property is written to fuzz/regressions/<target>/, where
# `make test` replays it from then on; run build/fuzz/fuzz/fuzz_<target> on the file to see the report again.
# Each run's log is build/fuzz/logs/<target>.log; the last lines give the number of executions.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-600}
jobs=${JOBS:-2}
all=(bridge_arguments relay_lines relay_event split_json password_text connection_strings postgres_conninfo
     sql_text json_writer)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

missing=()
command -v clang++-16 >/dev/null || missing+=(clang-16)
[ -e /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a ] || missing+=(libclang-rt-16-dev)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing ${missing[*]}"
  $sudo apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALVIN_TESTS=OFF -DTALVIN_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target "${targets[@]/#/fuzz_}"

mkdir -p build/fuzz/logs
# Reports name functions and lines when a symbolizer is installed (llvm-16 or the llvm package of clang).
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
status=0
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t" "fuzz/regressions/$t"
  log="build/fuzz/logs/$t.log"
  echo "== $t: fuzzing for ${seconds}s (log: $log)"
  # stderr of the code under test is closed (the adapters log every call); libFuzzer and the sanitizers
  # keep reporting on a copy of it.
  if ASAN_SYMBOLIZER_PATH="$symbolizer" ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "build/fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -close_fd_mask=2 -print_final_stats=1 \
       -artifact_prefix="fuzz/regressions/$t/" "build/fuzz/corpus/$t" "fuzz/corpus/$t" "fuzz/regressions/$t" \
       >"$log" 2>&1; then
    echo "   $(grep -m1 'stat::number_of_executed_units' "$log" || true)"
  else
    status=1
    echo "   FOUND a failing input, kept in fuzz/regressions/$t/:"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*property failed|artifact_prefix)' "$log" | head -5 | sed 's/^/   /'
  fi
done
exit $status
