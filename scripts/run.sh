#!/usr/bin/env bash
# Installs what is needed, builds, and runs the tool: on the real bus when this
# machine has /dev/i2c-0, else against the simulated sensor with changing
# light. Stop it with Ctrl-C. The log is build/logs/light_test.log.
#   scripts/run.sh          indoor light that drifts between 50 and 750 lux
#   scripts/run.sh --sun    a clear day in ten minutes, up to 130,000 lux at noon
#   scripts/run.sh --night  dusk in three minutes, then a moonlit night (0.15 to 0.2 lux)
#   scripts/run.sh --several  three sensors: the drifting light at 0x5c on bus 0, and
#                           300 and 800 lux at 0x23 on channels 2 and 5 of a multiplexer
#                           there (logs in build/logs/shelf-2/ and build/logs/shelf-5/)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
if [ -e /dev/i2c-0 ]; then
  exec build/light_test
fi
echo "No /dev/i2c-0 here: measuring the simulated sensor."
light=(--wave)
[ "${1:-}" != --sun ] || light=(--sun 600)
[ "${1:-}" != --night ] || light=(--night 270)
if [ "${1:-}" = --several ]; then
  # Settings that name sensors have the tool look for every one.
  printf 'name.i2c0-mux70.2-23 = shelf-2\nname.i2c0-mux70.5-23 = shelf-5\n' >build/several.conf
  export LIGHT_TEST_CONFIG=build/several.conf
  light=(--address 0x5c --wave --more 2:0x23:300:0:70:2 --more 3:0x23:800:0:70:5)
fi
exec build/tests/sensor_runner "${light[@]}" -- build/light_test
