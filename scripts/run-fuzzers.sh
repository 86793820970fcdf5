#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and runs each for SECONDS
# (default 60) on a copy of its seed corpus; prints each target's executions
# and exits non-zero when a target crashed. The seeds in fuzz/corpus/ are
# left as they are; a crashing input is kept in build-fuzz/findings/<target>/.
#   scripts/run-fuzzers.sh [SECONDS]
# FUZZ_BUILD_DIR names another build directory than build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
targets=(fuzz_slip_reply fuzz_request fuzz_answers fuzz_sysfs fuzz_image_check)

mkdir -p "$build"
log="$build/configure-and-build.log"
if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -DFUZZ=ON -DBUILD_TESTING=OFF &&
       cmake --build "$build" -j"$(nproc)" --target fuzzers; } > "$log" 2>&1; then
  cat "$log"
  exit 1
fi

failed=0
for target in "${targets[@]}"; do
  work="$build/runs/$target"
  findings="$build/findings/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$findings"
  cp fuzz/corpus/"$target"/* "$work/corpus/"
  status=0
  "$build"/bin/"$target" "$work/corpus" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" -timeout=10 -rss_limit_mb=2048 > "$work/log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  if [[ $status -eq 0 ]]; then
    echo "$target: ${executions:-?} executions in ${seconds} s, no crash"
  else
    failed=1
    echo "$target: CRASH (status $status) after ${executions:-?} executions; input in $findings/"
    grep -E "^(==[0-9]+==ERROR|broken:|SUMMARY|.*runtime error)" "$work/log" | head -5 || true
    echo "  full log: $work/log"
  fi
done
exit $failed
