#!/usr/bin/env bash
# Checks the boards' builds: installs the cross tools, cross-builds with
# -Werror the armhf tool (static, ARMv6 with VFPv2) and the arm64 one, runs
# their tests under qemu-user as the Pi 1/Zero's ARM1176 and a Cortex-A7, and
# as the Pi 3's Cortex-A53; builds the Debian packages for armhf, arm64 and
# this machine, and the companion's (architecture all), checks their contents
# with lintian, runs each packaged tool without a bus under each processor,
# checks that the packages install on Debian 12 and 13 and runs the arm64
# tests on roots of those releases made of what the package pulls in there;
# checks the services' sandboxes, and installs, upgrades and purges this
# machine's packages (there is no bus here: the tool must end with status
# 255).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps.sh board
step() { echo "== $1"; step_start=$SECONDS; }
took() { echo "   ($((SECONDS - step_start)) s)"; }

step "armhf: build, and tests under qemu-arm as ARM1176 and as Cortex-A7"
cmake --preset armhf
cmake --build --preset armhf -j "$(nproc)"
ctest --preset armhf  # QEMU_CPU=arm1176
QEMU_CPU=cortex-a7 ctest --test-dir build-armhf --output-on-failure
for program in light_test light_chart light_archive light_calibrate light_web find-sensors; do
  file "build-armhf/$program" | grep -q 'ELF 32-bit LSB .* ARM, EABI5 .* statically linked' \
    || { echo "build-armhf/$program is not a static 32-bit ARM executable"; exit 1; }
  # What the processor must have: ARMv6 and VFPv2 at most, no Thumb-2.
  attributes=$(readelf -A "build-armhf/$program")
  grep -qx '  Tag_CPU_arch: v6' <<<"$attributes" && grep -qx '  Tag_FP_arch: VFPv2' <<<"$attributes" \
    && ! grep -q 'Thumb-2' <<<"$attributes" \
    || { echo "build-armhf/$program needs more than ARMv6 with VFPv2:"; echo "$attributes"; exit 1; }
done
echo "$attributes" | grep -E 'Tag_(CPU_arch|THUMB_ISA_use|FP_arch):' | sed 's/^ */   /'
took

step "arm64: build and tests under qemu-aarch64 as Cortex-A53"
cmake --preset arm64
cmake --build --preset arm64 -j "$(nproc)"
ctest --preset arm64  # QEMU_CPU=cortex-a53
file build-arm64/light_test | grep -q 'ELF 64-bit LSB .* ARM aarch64' \
  || { echo "build-arm64/light_test is not an arm64 executable"; exit 1; }
took

step "packages"
scripts/build.sh >/dev/null
(cd build && cpack)
(cd build-armhf && cpack)
(cd build-arm64 && cpack)
version=$(sed -n 's/^project(light_test VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
native_deb=build/light-test_${version}_$(dpkg --print-architecture).deb
armhf_deb=build-armhf/light-test_${version}_armhf.deb
arm64_deb=build-arm64/light-test_${version}_arm64.deb
mqtt_deb=build/light-test-mqtt_${version}_all.deb
web_deb() { echo "${1%/*}/light-test-web_$(dpkg-deb -f "$1" Version)_$(dpkg-deb -f "$1" Architecture).deb"; }

files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}' | sort; }
expected_files="/etc/light-test/archive.conf
/etc/light-test/light-test.conf
/etc/mtail/light_test.mtail
/lib/systemd/system/light-test-archive.service
/lib/systemd/system/light-test-archive.timer
/lib/systemd/system/light-test.service
/lib/systemd/system/mtail.service.d/light-test.conf
/opt/light-test/bin/light_archive
/opt/light-test/bin/light_chart
/opt/light-test/bin/light_test
/opt/light-test/libexec/find-bus
/opt/light-test/libexec/find-sensors
/usr/bin/light_archive
/usr/bin/light_chart
/usr/bin/light_test
/usr/lib/modules-load.d/light-test.conf
/usr/sbin/light_calibrate
/usr/share/doc/light-test/README.md
/usr/share/doc/light-test/board.md
/usr/share/doc/light-test/changelog.gz
/usr/share/doc/light-test/copyright
/usr/share/doc/light-test/i2c-bus.md
/usr/share/doc/light-test/monitoring.md
/usr/share/doc/light-test/repository.md
/usr/share/light-test/monitoring/consoles/light.html
/usr/share/light-test/monitoring/light_test.rules.yml
/usr/share/lintian/overrides/light-test
/usr/share/man/man1/light_archive.1.gz
/usr/share/man/man1/light_chart.1.gz
/usr/share/man/man1/light_test.1.gz
/usr/share/man/man8/light_calibrate.8.gz"
# lintian: no error or warning but what the package's overrides allow, each
# override right after a comment that says why.
lintian_clean() {
  lintian --fail-on error,warning "$1" || { echo "lintian finds fault with $1"; exit 1; }
  overrides=$(dpkg-deb --fsys-tarfile "$1" | tar -xO --wildcards './usr/share/lintian/overrides/*' \
                2>/dev/null || true)
  awk 'NF && !/^#/ && !(previous ~ /^#/) { print "an override without its why: " $0; bad = 1 }
       { previous = $0 } END { exit bad }' <<<"$overrides" || exit 1
}
for deb in "$native_deb" "$armhf_deb" "$arm64_deb"; do
  if [ "$(files "$deb")" != "$expected_files" ]; then
    echo "unexpected file list in $deb:"; files "$deb"; exit 1
  fi
  # The C and C++ runtime and zlib only, whichever spdlog and fmt the board
  # has; the static armhf tools not even that.
  expected="adduser debconf i2c-tools libc6 libgcc-s1 libstdc++6 zlib1g "
  [ "$deb" != "$armhf_deb" ] || expected="adduser debconf i2c-tools "
  libraries=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | tr '\n' ' ')
  [ "$libraries" = "$expected" ] || { echo "$deb depends on: $libraries"; exit 1; }
  [ "$(dpkg-deb -f "$deb" Recommends)" = "gnuplot-nox | gnuplot" ] \
    || { echo "$deb does not recommend gnuplot for light_chart"; exit 1; }
  lintian_clean "$deb"
done
dpkg-deb -f "$armhf_deb" Architecture | grep -qx armhf
dpkg-deb -f "$arm64_deb" Architecture | grep -qx arm64
# The page: a package of its own for each architecture.
for deb in "$native_deb" "$armhf_deb" "$arm64_deb"; do
  web=$(web_deb "$deb")
  expected="/etc/light-test/web.conf /lib/systemd/system/light-test-web.service
    /lib/systemd/system/light-test-web.socket /usr/sbin/light_web /usr/share/doc/light-test-web/changelog.gz
    /usr/share/doc/light-test-web/copyright /usr/share/man/man8/light_web.8.gz"
  depends="adduser libc6 libgcc-s1 libjs-dygraphs libmicrohttpd12 libstdc++6 light-test zlib1g "
  if [ "$deb" = "$armhf_deb" ]; then
    expected="$expected /usr/share/lintian/overrides/light-test-web" depends="adduser libjs-dygraphs light-test "
  fi
  [ "$(files "$web" | tr '\n' ' ')" = "$(printf '%s\n' $expected | sort | tr '\n' ' ')" ] \
    || { echo "unexpected file list in $web:"; files "$web"; exit 1; }
  libraries=$(dpkg-deb -f "$web" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | tr '\n' ' ')
  [ "$libraries" = "$depends" ] || { echo "$web depends on: $libraries"; exit 1; }
  lintian_clean "$web"
done
# The companion: one package for every board, the same from every build.
[ "$(files "$mqtt_deb")" = "/etc/light-test/mqtt.conf
/lib/systemd/system/light-test-mqtt.service
/usr/sbin/light-test-mqtt
/usr/share/doc/light-test-mqtt/changelog.gz
/usr/share/doc/light-test-mqtt/copyright
/usr/share/man/man8/light-test-mqtt.8.gz" ] || { echo "unexpected file list in $mqtt_deb:"; files "$mqtt_deb"; exit 1; }
[ "$(dpkg-deb -f "$mqtt_deb" Architecture Depends)" = "Architecture: all
Depends: python3, python3-paho-mqtt, light-test (>= $version), adduser" ] \
  || { echo "$mqtt_deb:"; dpkg-deb -f "$mqtt_deb" Architecture Depends; exit 1; }
lintian_clean "$mqtt_deb"
# The same unit, configuration and maintainer scripts in every package.
for deb in "$armhf_deb" "$arm64_deb"; do
  for file in config templates postinst prerm postrm conffiles; do
    cmp -s <(dpkg-deb -I "$deb" "$file") <(dpkg-deb -I "$native_deb" "$file") \
      || { echo "$deb: its $file differs from $native_deb's"; exit 1; }
  done
  cmp -s <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/light-test.service) \
    packaging/light-test.service || { echo "$deb: another unit"; exit 1; }
  other=${deb%/*}/light-test-mqtt_${version}_all.deb
  cmp -s <(dpkg-deb --fsys-tarfile "$other" | tar -xO) <(dpkg-deb --fsys-tarfile "$mqtt_deb" | tar -xO) \
    || { echo "$other differs from $mqtt_deb"; exit 1; }
done
arm-linux-gnueabi-strip -o build-armhf/light_test.stripped build-armhf/light_test
aarch64-linux-gnu-strip -o build-arm64/light_test.stripped build-arm64/light_test
armhf_size=$(stat -c %s build-armhf/light_test.stripped)
arm-linux-gnueabi-strip -o build-armhf/light_web.stripped build-armhf/light_web
web_size=$(stat -c %s build-armhf/light_web.stripped)
echo "armhf: stripped binary $armhf_size bytes (static)," \
     "installed size $(dpkg-deb -f "$armhf_deb" Installed-Size) KiB"
echo "arm64: stripped binary $(stat -c %s build-arm64/light_test.stripped) bytes," \
     "installed size $(dpkg-deb -f "$arm64_deb" Installed-Size) KiB"
[ "$armhf_size" -le 1572864 ] || { echo "the armhf tool is over 1.5 MiB"; exit 1; }
echo "armhf: light_web stripped $web_size bytes (static, libmicrohttpd and zlib in it)"
[ "$web_size" -le 1572864 ] || { echo "the armhf light_web is over 1.5 MiB"; exit 1; }
took

# Each packaged tool, as the board gets it, on a machine without a bus: its
# one error line and status 255, on every processor it is meant for.
step "the packaged tools without a bus, processor by processor"
if [ -e /dev/i2c-0 ]; then
  echo "   skipped: this machine has a bus"
else
  unpacked=$(mktemp -d)
  no_bus() {  # deb, then the emulator's command line
    local deb=$1 dir out status=0
    shift
    dir=$unpacked/$(basename "$deb" .deb)-$RANDOM
    dpkg-deb -x "$deb" "$dir"
    out=$(cd "$dir" && "$@" "$dir/opt/light-test/bin/light_test" 2>&1) || status=$?
    [ "$status" -eq 255 ] && [ "$(wc -l <<<"$out")" -eq 1 ] \
      && grep -q '\[error\] \[illuminance.cc:[0-9]*\] Open /dev/i2c-0 error!$' <<<"$out" \
      || { echo "$(basename "$deb") under $*: status $status, output: $out"; exit 1; }
    echo "   $(basename "$deb") under $*: status 255, ${out#*] }"
  }
  for cpu in arm1176 cortex-a7 cortex-a9; do no_bus "$armhf_deb" qemu-arm -cpu "$cpu"; done
  no_bus "$arm64_deb" env QEMU_LD_PREFIX=/usr/aarch64-linux-gnu qemu-aarch64 -cpu cortex-a53
  rm -rf "$unpacked"
fi
took

# The packages install on each release: their Depends resolve there. The
# arm64 tests run again on each release's own libraries: a root made of the
# packages that installing the package there pulls in. qemu-aarch64 takes
# from the build machine whatever the root lacks, so first every library the
# programs load must be found in the root itself. (The armhf tool is static:
# it loads no library of the release.)
for release in bookworm trixie; do
  step "Debian $release: the packages install; arm64 tests on its libraries"
  tests/board/debian-sysroot.sh "$release" "$armhf_deb" "$(web_deb "$armhf_deb")"
  root=build-arm64/root-$release
  tests/board/debian-sysroot.sh "$release" "$arm64_deb" "$(web_deb "$arm64_deb")" "$root"
  echo "   $(QEMU_LD_PREFIX=$root qemu-aarch64 "$root/lib/ld-linux-aarch64.so.1" --version | head -n 1)"
  for program in build-arm64/light_test build-arm64/light_web build-arm64/tests/*_test; do
    loaded=$(QEMU_LD_PREFIX=$root qemu-aarch64 -E LD_TRACE_LOADED_OBJECTS=1 "$program" \
               | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p')
    [ -n "$loaded" ] || { echo "$program: no libraries traced"; exit 1; }
    for library in $loaded; do
      [ -e "$root$library" ] || { echo "$program: $library is not in the $release root"; exit 1; }
    done
  done
  QEMU_LD_PREFIX=$root QEMU_CPU=cortex-a53 ctest --test-dir build-arm64 --output-on-failure
  took
done

step "the services' sandboxes, with systemd 252 (Debian 12) and 257 (Debian 13)"
# 257 is Debian 13's own systemd-analyze, from the arm64 root made above.
trixie=$PWD/build-arm64/root-trixie
analyze_252=(systemd-analyze)
analyze_257=(env QEMU_LD_PREFIX="$trixie" QEMU_CPU=cortex-a53 qemu-aarch64 "$trixie/usr/bin/systemd-analyze")
"${analyze_257[@]}" --version | grep -q '^systemd 257' || { echo "no systemd 257 in $trixie"; exit 1; }
# systemd of each release takes the unit, and its exposure is at most LIMIT.
sandbox() {  # unit file, limit, what it is
  for version in 252 257; do
    analyze="analyze_$version[@]"
    verified=$("${!analyze}" verify --man=no "$1" 2>&1) \
      || { echo "systemd $version rejects $3: $verified"; exit 1; }
    [ -z "$verified" ] || { echo "systemd $version on $3: $verified"; exit 1; }
    exposure=$("${!analyze}" security --offline=true "$1" \
                 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
    echo "   systemd $version, $3: exposure $exposure"
    awk -v e="$exposure" -v limit="$2" 'BEGIN { exit !(e != "" && e <= limit) }' \
      || { echo "$3: exposure $exposure, more than $2"; exit 1; }
  done
}
# The tool's unit as a board has it: with the drop-in that chooses bus 1, and
# with the one of "auto".
units=$(mktemp -d)
sed 's|^ExecStart=.*|ExecStart=/bin/true|; s|^ExecStartPre=-+.*|ExecStartPre=-+/bin/true|' \
  packaging/light-test.service >"$units/light-test.service"
mkdir "$units/light-test.service.d"
for bus in 1 auto; do
  source=/dev/i2c-$bus allow="/dev/i2c-$bus rw"
  [ "$bus" != auto ] || { source=/run/light-test/bus; allow="char-i2c rw"; }
  printf '[Service]\nEnvironment=LIGHT_TEST_I2C_BUS=%s\nBindPaths=\nBindPaths=-%s:/dev/i2c-0\nDeviceAllow=\nDeviceAllow=%s\n' \
    "$bus" "$source" "$allow" >"$units/light-test.service.d/i2c-bus.conf"
  sandbox "$units/light-test.service" 0.5 "the tool's unit, bus $bus"
done
# The archive's unit as it is: reads the logs, writes the archive.
sed 's|^ExecStart=.*|ExecStart=/bin/true|' packaging/light-test-archive.service >"$units/light-test-archive.service"
sandbox "$units/light-test-archive.service" 1.0 "the archive's unit"
# The companion's unit as it is: reads, talks to the broker, writes nothing.
sed 's|^ExecStart=.*|ExecStart=/bin/true|' mqtt/light-test-mqtt.service >"$units/light-test-mqtt.service"
sandbox "$units/light-test-mqtt.service" 2.0 "the companion's unit"
# The page's unit and its socket: reads, and is handed the socket.
sed 's|^ExecStart=.*|ExecStart=/bin/true|' packaging/web/light-test-web.service >"$units/light-test-web.service"
cp packaging/web/light-test-web.socket "$units/"
sandbox "$units/light-test-web.service" 1.0 "the page's unit"
rm -rf "$units"
took

step "install, upgrade and purge on this machine"
# What the root-run version left: logs owned by root. (No archive from an
# earlier run of this test that ended halfway.)
rm -rf /opt/light-test /var/lib/light-test
mkdir -p /opt/light-test/bin/logs
echo "[2026-12-01 10:00:00.000] [log] [info] [light_test.cc:14] current illuminance: 1.00" \
  >/opt/light-test/bin/logs/light_test.log
echo "older" >/opt/light-test/bin/logs/light_test.1.log
dpkg -i "$native_deb"
trap 'dpkg --purge light-test >/dev/null 2>&1 || true' EXIT
systemd-analyze verify /lib/systemd/system/light-test.service
# A new installation finds the bus at each start.
grep -qx 'BindPaths=-/run/light-test/bus:/dev/i2c-0' /etc/systemd/system/light-test.service.d/i2c-bus.conf \
  || { echo "a new installation is not on the bus found at start"; exit 1; }
# What the unit's find-bus says in the journal on a machine without a bus.
said=$(LIGHT_TEST_I2C_BUS=auto /opt/light-test/libexec/find-bus)
[ -e /dev/i2c-0 ] || grep -qx 'light-test: no I2C bus (/dev/i2c-N) on this board: switch I2C on .*Trying again every 10 s\.' <<<"$said" \
  || { echo "find-bus, auto, no bus: $said"; exit 1; }
[ ! -e /run/light-test/bus ] || { echo "find-bus left a bus to bind where it found none"; exit 1; }
said=$(LIGHT_TEST_I2C_BUS=7 /opt/light-test/libexec/find-bus)
[ -e /dev/i2c-7 ] || grep -qx 'I2C bus 7 (/dev/i2c-7) does not exist: .*Trying again every 10 s\.' <<<"$said" \
  || { echo "find-bus, bus 7: $said"; exit 1; }
# The documented command chooses another bus; a word that is no number
# leaves the bus as it was.
echo "light-test light-test/i2c-bus string 3" | debconf-set-selections
dpkg-reconfigure -f noninteractive light-test
echo "light-test light-test/i2c-bus string three" | debconf-set-selections
dpkg-reconfigure -f noninteractive light-test 2>/dev/null
grep -qx 'DeviceAllow=/dev/i2c-3 rw' /etc/systemd/system/light-test.service.d/i2c-bus.conf \
  || { echo "dpkg-reconfigure did not choose bus 3"; exit 1; }
dpkg -i "$native_deb" >/dev/null
grep -qx 'Environment=LIGHT_TEST_I2C_BUS=3' /etc/systemd/system/light-test.service.d/i2c-bus.conf \
  || { echo "an upgrade lost the chosen bus"; exit 1; }
systemd-analyze verify /lib/systemd/system/light-test.service
[ -L /etc/systemd/system/multi-user.target.wants/light-test.service ] \
  || { echo "the unit is not enabled at boot"; exit 1; }
getent passwd light-test >/dev/null || { echo "no user light-test"; exit 1; }
owners=$(stat -c %U:%G /opt/light-test/bin/logs /opt/light-test/bin/logs/* | sort -u)
[ "$owners" = "light-test:light-test" ] || { echo "logs owned by $owners"; exit 1; }
grep -q 'current illuminance: 1.00$' /opt/light-test/bin/logs/light_test.log \
  || { echo "the upgrade lost the existing log"; exit 1; }
# The drop-in that has Debian's mtail follow the log: the unit verifies, and
# its command line, run as systemd would, serves the log's metrics.
systemd-analyze verify mtail.service
mtail_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mtail_command=$(sed -n 's/^ExecStart=\(.\+\)$/\1/p' /lib/systemd/system/mtail.service.d/light-test.conf \
                  | sed 's/\$\$/$/g')
# A further sensor's log too (its folder made before mtail starts, as the
# tool makes it before its first line).
mkdir -p /opt/light-test/bin/logs/canopy && : >/opt/light-test/bin/logs/canopy/light_test.log
(cd / && HOST=127.0.0.1 PORT=$mtail_port LOGS="" EXTRA_ARGS="" \
   eval "exec $mtail_command" >/tmp/light-test-mtail.log 2>&1) &
mtail_pid=$!
for try in $(seq 50); do curl -sf "http://127.0.0.1:$mtail_port/metrics" >/dev/null && break; sleep 0.2; done
echo "[2026-12-09 12:00:00.500] [log] [info] [light_test.cc:14] current illuminance: 12.50" \
  >>/opt/light-test/bin/logs/light_test.log
echo "[2026-12-09 12:00:00.700] [log] [info] [light_test.cc:14] current illuminance: 3.25" \
  >>/opt/light-test/bin/logs/canopy/light_test.log
sleep 1
metrics=$(curl -sf "http://127.0.0.1:$mtail_port/metrics" || true)
kill "$mtail_pid"
rm -r /opt/light-test/bin/logs/canopy
# The first sensor's series: an empty sensor label, which is none to Prometheus.
grep -q '^light_readings_total{prog="light_test.mtail",sensor=""} 1$' <<<"$metrics" \
  && grep -q '^light_illuminance_lux{prog="light_test.mtail",sensor=""} 12.5$' <<<"$metrics" \
  && grep -q '^light_illuminance_lux{prog="light_test.mtail",sensor="canopy"} 3.25$' <<<"$metrics" \
  || { echo "mtail as the drop-in runs it:"; cat /tmp/light-test-mtail.log; echo "$metrics" | grep light; exit 1; }
if [ ! -e /dev/i2c-0 ]; then
  # As the service's user: it may write its logs and nothing else.
  status=0
  out=$(cd / && timeout 10 setpriv --reuid=light-test --regid=light-test --clear-groups \
          /opt/light-test/bin/light_test 2>/tmp/light-test.err) || status=$?
  log=$(tail -n 1 /opt/light-test/bin/logs/light_test.log)
  [ "$status" -eq 255 ] || { echo "installed tool: status $status, not 255"; exit 1; }
  [ ! -s /tmp/light-test.err ] || { echo "installed tool wrote to stderr"; exit 1; }
  [ "$(wc -l <<<"$out")" -eq 1 ] && grep -q '\[error\] .*Open /dev/i2c-0 error!$' <<<"$out" \
    || { echo "installed tool's output: $out"; exit 1; }
  grep -q '\[log\] \[error\] .*Open /dev/i2c-0 error!$' <<<"$log" \
    || { echo "installed tool's log: $log"; exit 1; }
fi

# The archive, as its service runs it: the tool's whole lines, each once;
# light_chart with no path reads it and the logs, as any user.
archive=/var/lib/light-test/archive
[ "$(stat -c %U "$archive")" = light-test ] || { echo "$archive is not the service user's"; exit 1; }
as_service() { (cd / && setpriv --reuid=light-test --regid=light-test --clear-groups "$@"); }
lines=$(grep -c '^\[' /opt/light-test/bin/logs/light_test.log)
as_service light_archive | grep -q "^Took $lines lines into " || { echo "light_archive did not take $lines lines"; exit 1; }
cmp <(grep '^\[' /opt/light-test/bin/logs/light_test.log | sort) <(zcat "$archive"/*/*.log.gz | sort) \
  || { echo "the archive's lines are not the log's"; exit 1; }
(cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups light_chart --daily) | grep -q '^Readings: 2$' \
  || { echo "light_chart with no path did not read the archive and logs"; exit 1; }

# The commands on a user's PATH, their man pages where man finds them.
for command in light_test light_chart light_archive; do
  [ "$(readlink -f "$(command -v "$command")")" = "/opt/light-test/bin/$command" ] \
    || { echo "$command is not on PATH as /opt/light-test/bin/$command"; exit 1; }
  [ "$(man -w "$command" 2>/dev/null)" = "/usr/share/man/man1/$command.1.gz" ] \
    || { echo "no man page for $command"; exit 1; }
done
light_chart --help | grep -q '^usage: light_chart' || { echo "light_chart from PATH does not run"; exit 1; }
# light_calibrate, root's: with the tool not measuring here, it refuses in one
# line and writes nothing.
[ "$(man -w light_calibrate 2>/dev/null)" = /usr/share/man/man8/light_calibrate.8.gz ] \
  || { echo "no man page for light_calibrate"; exit 1; }
status=0
light_calibrate 400 >/dev/null 2>/tmp/light-calibrate.err || status=$?
[ "$status" = 1 ] && [ "$(wc -l </tmp/light-calibrate.err)" = 1 ] \
  && cmp -s /etc/light-test/light-test.conf packaging/light-test.conf \
  || { echo "light_calibrate with the tool not measuring: $status, $(cat /tmp/light-calibrate.err)"; exit 1; }
man light_test 2>/dev/null | grep -q 'current illuminance' || { echo "man light_test is not the tool's"; exit 1; }

# The companion: its user, settings readable by root and that user only, and
# it runs as that user: it reads them and looks for the broker they name.
dpkg -i "$mqtt_deb" >/dev/null
trap 'dpkg --purge light-test-mqtt light-test >/dev/null 2>&1 || true' EXIT
[ "$(stat -c '%U:%G %a' /etc/light-test/mqtt.conf)" = "root:light-test-mqtt 640" ] \
  || { echo "/etc/light-test/mqtt.conf: $(stat -c '%U:%G %a' /etc/light-test/mqtt.conf)"; exit 1; }
[ "$(man -w light-test-mqtt 2>/dev/null)" = /usr/share/man/man8/light-test-mqtt.8.gz ] \
  || { echo "no man page for light-test-mqtt"; exit 1; }
said=$(cd / && timeout -s TERM 3 setpriv --reuid=light-test-mqtt --regid=light-test-mqtt --clear-groups \
         /usr/sbin/light-test-mqtt 2>&1) || true
grep -q '^Publishing the readings of /opt/light-test/bin/logs/light_test.log to localhost:1883 ' <<<"$said" \
  && grep -qE '^(Connected to|No MQTT broker answers at) .*localhost:1883' <<<"$said" \
  || { echo "the companion as its user: $said"; exit 1; }
echo "   the companion as light-test-mqtt: $(sed -n 2p <<<"$said" | cut -c1-90)..."
dpkg --purge light-test-mqtt >/dev/null
[ ! -e /etc/light-test/mqtt.conf ] && ! getent passwd light-test-mqtt >/dev/null \
  || { echo "the purge left the companion's settings or user"; exit 1; }

dpkg -r light-test >/dev/null
[ -s "$archive/position" ] || { echo "removing the package removed the archive"; exit 1; }
said=$(dpkg --purge light-test 2>&1)
trap - EXIT
grep -q "light-test: the archive of readings stays in $archive" <<<"$said" && [ -s "$archive/position" ] \
  || { echo "the purge did not keep the archive, or did not say so: $said"; exit 1; }
rm -rf /var/lib/light-test
[ ! -e /opt/light-test ] || { echo "the purge left /opt/light-test"; exit 1; }
[ ! -e /etc/systemd/system/light-test.service.d ] || { echo "the purge left the bus drop-in"; exit 1; }
[ -z "$(debconf-show light-test)" ] || { echo "the purge left the bus setting"; exit 1; }
! getent passwd light-test >/dev/null || { echo "the purge left the user light-test"; exit 1; }
took

# 1.3.0 chose bus 0 on a board that is no Raspberry Pi, and recorded it; an
# upgrade keeps that bus, not the new installation's "auto". 1.3.0 is built
# from the last commit that has it.
step "an upgrade from 1.3.0 keeps its bus"
old=$(git rev-list HEAD -- CMakeLists.txt 2>/dev/null | while read -r commit; do
        git show "$commit:CMakeLists.txt" | grep -q 'project(light_test VERSION 1.3.0' \
          && { echo "$commit"; break; }; done || true)
if [ -z "$old" ]; then
  echo "   skipped: this clone's history has no 1.3.0"
else
  work=$(mktemp -d)
  git worktree add --detach "$work/src" "$old" >/dev/null 2>&1
  cmake -S "$work/src" -B "$work/build" -DBUILD_TESTING=OFF >"$work/build.log" 2>&1 \
    && cmake --build "$work/build" -j "$(nproc)" --target light_test >>"$work/build.log" 2>&1 \
    && (cd "$work/build" && cpack >>"$work/build.log" 2>&1) \
    || { tail -n 20 "$work/build.log"; exit 1; }
  trap 'dpkg --purge light-test >/dev/null 2>&1 || true' EXIT
  dpkg -i "$work"/build/light-test_1.3.0_*.deb >/dev/null
  grep -qx 'Environment=LIGHT_TEST_I2C_BUS=0' /etc/systemd/system/light-test.service.d/i2c-bus.conf \
    || { echo "1.3.0 did not choose bus 0 here"; exit 1; }
  dpkg -i "$native_deb" >/dev/null
  grep -qx 'Environment=LIGHT_TEST_I2C_BUS=0' /etc/systemd/system/light-test.service.d/i2c-bus.conf \
    && grep -qx 'BindPaths=-/dev/i2c-0:/dev/i2c-0' /etc/systemd/system/light-test.service.d/i2c-bus.conf \
    && [ "$(debconf-show light-test | sed -n 's/.*light-test\/i2c-bus: //p')" = 0 ] \
    || { echo "the upgrade from 1.3.0 did not keep bus 0:"; cat /etc/systemd/system/light-test.service.d/i2c-bus.conf; exit 1; }
  echo "   1.3.0 on bus 0, upgraded to $(dpkg-deb -f "$native_deb" Version): still bus 0"
  dpkg --purge light-test >/dev/null
  trap - EXIT
  git worktree remove --force "$work/src"
  rm -rf "$work"
fi
took
echo "board checks: all passed"
