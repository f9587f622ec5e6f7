#!/usr/bin/env bash
# The archive's costs: light_archive on a day and an hour of readings, the
# bytes a day takes, and light_chart over a year of archive beside zcat.
#   bench/archive.sh [DAYS]       (default 365: about ten minutes)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
[ -x /usr/bin/time ] || {
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends time
}
scripts/build.sh >/dev/null
exec /usr/bin/python3 bench/archive.py --build build --days "${1:-365}"
