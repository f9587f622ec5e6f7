#!/usr/bin/env bash
# Installs what is needed, builds, and runs the tool: on the real bus when this
# machine has /dev/i2c-0, else against the simulated sensor with changing
# light. Stop it with Ctrl-C. The log is build/logs/light_test.log.
#   scripts/run.sh          indoor light that drifts between 50 and 750 lux
#   scripts/run.sh --sun    a clear day in ten minutes, up to 130,000 lux at noon
#   scripts/run.sh --night  dusk in three minutes, then a moonlit night (0.15 to 0.2 lux)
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
exec build/tests/sensor_runner "${light[@]}" -- build/light_test
