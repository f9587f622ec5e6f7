#!/usr/bin/env bash
# Runs the whole suite once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzzers for 30 s each, then the tool under
# valgrind against the simulated sensor: a few measuring cycles, and the path
# that ends with 255.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

echo "== the suite under ASan and UBSan"
# The preset compiles at -O0: the tests wait on the tool's one-second cycle,
# not on its speed, and -O0 builds in 60 % of the time -O1 takes.
cmake --preset sanitize
cmake --build --preset sanitize -j "$(nproc)"
ctest --preset sanitize -j 3  # they mostly wait: three at a time

echo "== the fuzzers (libFuzzer, clang's sanitizers), 30 s each"
# From the seeds in tests/fuzz/NAME: the tool's lines and a digest, and
# requests to light_web. A finding stops here, with the input that made it.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
fuzz() {  # one fuzzer, from its seeds in a corpus of its own
  local corpus
  corpus=$(mktemp -d)
  cp "tests/fuzz/$1"/* "$corpus/"
  local status=0
  build-fuzz/tests/fuzz/"$1"_fuzz -max_total_time=30 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/ "$corpus" 2>"build-fuzz/$1.log" || status=$?
  rm -rf "$corpus"
  return $status
}
# The two at once, a core each.
fuzz log_line & log_line=$!
fuzz request & request=$!
for fuzzer in log_line request; do
  wait "${!fuzzer}" || { tail -n 30 "build-fuzz/$fuzzer.log"; exit 1; }
  echo "$fuzzer: $(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/$fuzzer.log") inputs, no finding"
done

echo "== the tool under valgrind"
scripts/build.sh >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp build/light_test "$work/"
valgrind=(valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite)

# Measuring: the tool never ends by itself, so it is stopped after about five
# cycles and valgrind's summary is read.
status=0
timeout -s INT 7 build/tests/sensor_runner --count 300 -- \
  "${valgrind[@]}" --log-file="$work/measuring.log" "$work/light_test" >"$work/out" || status=$?
[ "$status" -eq 124 ] || { echo "valgrind run ended early with $status"; cat "$work/measuring.log"; exit 1; }
cycles=$(grep -c 'current illuminance: 250.00' "$work/out" || true)
[ "$cycles" -ge 3 ] || { echo "only $cycles cycles under valgrind"; cat "$work/out"; exit 1; }
grep -q 'ERROR SUMMARY: 0 errors' "$work/measuring.log" || { cat "$work/measuring.log"; exit 1; }
echo "measuring, $cycles cycles: $(grep 'ERROR SUMMARY' "$work/measuring.log")"

# No sensor: the tool ends by itself with 255, exit handlers and all.
status=0
build/tests/sensor_runner --address none -- \
  "${valgrind[@]}" --log-file="$work/no_sensor.log" "$work/light_test" >/dev/null || status=$?
[ "$status" -eq 255 ] || { echo "no-sensor run under valgrind: status $status"; cat "$work/no_sensor.log"; exit 1; }
echo "no sensor: $(grep 'ERROR SUMMARY' "$work/no_sensor.log")"
