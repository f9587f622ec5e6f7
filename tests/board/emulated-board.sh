#!/usr/bin/env bash
# Boots an emulated ARM board and checks the armhf package on it: Debian's own
# armmp kernel on qemu-system-arm's vexpress-a9, a Debian 12 armhf userland
# with systemd as PID 1, and QEMU's at24c EEPROM at 0x23 standing in for the
# sensor (it returns the counts placed where the wake-up leaves its pointer as
# readings). Six boots of four disks (two boards at a time), and one of the
# initramfs alone:
#   install   the root-run 1.0.0 package, then an upgrade to this one with
#             dpkg -i: logs kept and handed over, the service measuring as
#             light-test, exact readings in the file, its start (and no
#             reading) in the journal, stop; light-test-web installed;
#   boot      the service started at boot, as light-test, exact readings;
#             the bytes the disk is asked to write a reading over 90 s
#             (at most 5 KB) and each service's journal lines meanwhile;
#             the archive: light-test-archive started by hand takes today's
#             lines, its timer is listed, light_chart --daily with no path;
#             the page's socket listening since boot, /now.json fetched with
#             curl showing the latest reading, as light-test-web, and its
#             exposure; then several sensors: the kernel's pca954x made
#             on bus 0 (as a Pi's dtoverlay would), "auto": the three
#             measured, each its own values and log, no phantom; the
#             card's cost a reading with three; a second multiplexer made
#             first, so that the channels' buses are numbered otherwise:
#             the same names and logs;
#   nodevice  nothing at 0x23: status 255, both messages, a restart 10 s
#             later; then a purge (with light-test-web) removes what the
#             packages made; a new installation ("auto") says that no bus
#             has the sensor, and tries again;
#   pi        the same board with a Raspberry Pi's device tree model and its
#             bus as bus 1, no bus 0: dpkg -i alone measures on bus 1; a
#             missing bus is said with the fix and picked up when it comes;
#             by hand on bus 1 with systemd-run; an upgrade from 1.0.0 stays
#             on bus 0 until switched;
#   bbb       a BeagleBone Black's device tree model, the sensor on bus 2 and
#             a bus 0 whose transfers take seconds to fail: dpkg -i alone
#             finds the sensor on bus 2 and measures; a bus chosen with
#             dpkg-reconfigure is used as it is;
#   apt       the fleet's signed repository (made by repository-test.sh)
#             served on the board over HTTP: apt install of both packages;
#             the companion with the board's own mosquitto: the tool's
#             readings on the state topic, discovery retained, offline when
#             the tool stops, a broker with a password, the companion killed
#             and the broker's will, its journal lines; a foreign key
#             refused, apt upgrade to a higher version keeping the bus and
#             every log line;
#   y2038     the packaged tool run by the initramfs with the clock set to
#             2039-09-18: its lines carry that date, and the exact readings.
# The board prints its results on the serial console; this script reads
# them, prints a table, and on a failure the whole console log.
#   tests/board/emulated-board.sh [PACKAGE.deb [SET_CLOCK]]
#                                   (default: what board-test.sh built; the
#                                   repositories from build-repo/)
#   tests/board/emulated-board.sh --userland   the userland alone, made ahead
#   BOARD_STAGES="install boot" BOARD_COMMIT=60 tests/board/emulated-board.sh
#                                   the card's cost with the root filesystem
#                                   committing every 60 s instead of 5
set -euo pipefail
cd "$(dirname "$0")/../.."
userland_only=false
if [ "${1:-}" = --userland ]; then userland_only=true; shift; fi
version=$(sed -n 's/^project(light_test VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
new_deb=$(realpath "${1:-build-armhf/light-test_${version}_armhf.deb}")
repositories=$PWD/build-repo
# Built with the armhf tool (static, 64-bit time): sets the board's clock.
set_clock=$(realpath "${2:-build-armhf/tests/set_clock}")
work=$PWD/build-board
mkdir -p "$work"
scripts/install-deps.sh emulated-board

# The userland: debootstrap for armhf, its second stage run under qemu-user
# through binfmt_misc (much faster than inside the emulated board). Made once
# for its list of packages; CI makes it while the repository is tested.
rootfs=$work/rootfs
make_userland() {
  # dbus: systemd-run --pipe/--wait/--pty talks to systemd over it, as on
  # Raspberry Pi OS. A userland made with another list is made again.
  # python3-paho-mqtt and mosquitto: the companion and the board's own broker.
  # libjs-dygraphs: the page's chart library; curl fetches the page on the board.
  local include=systemd-sysv,udev,kmod,adduser,i2c-tools,libspdlog1.10,libfmt9,dbus,python3,python3-paho-mqtt,mosquitto,mosquitto-clients,libjs-dygraphs,curl
  [ "$(cat "$work/rootfs.done" 2>/dev/null)" != "$include" ] || return 0
  rm -rf "$rootfs" "$work/rootfs.done"
  local mirror
  mirror=$(cat /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list 2>/dev/null \
           | sed -n 's/^URIs: *//p; s/^deb \(http[^ ]*debian\) .*/\1/p' | head -n 1 || true)
  debootstrap --arch=armhf --variant=minbase --include="$include" \
    bookworm "$rootfs" "${mirror:-http://deb.debian.org/debian}" >"$work/debootstrap.log" 2>&1 \
    || { tail -n 30 "$work/debootstrap.log"; return 1; }
  echo "$include" >"$work/rootfs.done"
}
if $userland_only; then
  make_userland
  exit
fi

declare -a table
started=$SECONDS
phase() { phase_name=$1; phase_start=$SECONDS; echo "== $1"; }
phase_done() { table+=("$(printf '%-44s %4d s' "$phase_name" $((SECONDS - phase_start)))"); }

# 1.0.0 as it was released: run as root, linking Debian 12's spdlog and fmt
# libraries. Built from the last commit that has it.
phase "build the 1.0.0 package"
old_deb=$work/light-test_1.0.0_armhf.deb
if [ ! -f "$old_deb" ]; then
  # A shallow clone lacks the history: fetch it if the remote can be reached.
  if [ "$(git rev-parse --is-shallow-repository)" = true ]; then
    git fetch --quiet --unshallow 2>/dev/null || true
  fi
  commit=""
  for candidate in $(git rev-list HEAD -- CMakeLists.txt); do
    if git show "$candidate:CMakeLists.txt" | grep -q 'project(light_test VERSION 1.0.0' &&
       git show "$candidate:CMakeLists.txt" | grep -q 'spdlog::spdlog)'; then
      commit=$candidate
      break
    fi
  done
fi
if [ ! -f "$old_deb" ] && [ -z "$commit" ]; then
  echo "NOTE: this clone's history has no 1.0.0 package: the board installs this one fresh"
  table+=("$(printf '%-44s %s' "upgrade from 1.0.0" "skipped: no 1.0.0 in the history")")
elif [ ! -f "$old_deb" ]; then
  rm -rf "$work/v1.0.0" "$work/v1.0.0-build"
  git worktree prune
  git worktree add --detach "$work/v1.0.0" "$commit" >/dev/null
  cmake -S "$work/v1.0.0" -B "$work/v1.0.0-build" -DBUILD_TESTING=OFF \
        -DCMAKE_TOOLCHAIN_FILE="$work/v1.0.0/cmake/armhf-toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=MinSizeRel >"$work/v1.0.0-build.log" 2>&1
  cmake --build "$work/v1.0.0-build" -j "$(nproc)" >>"$work/v1.0.0-build.log" 2>&1
  (cd "$work/v1.0.0-build" && cpack >>"$work/v1.0.0-build.log" 2>&1)
  cp "$work/v1.0.0-build/light-test_1.0.0_armhf.deb" "$old_deb"
  dpkg-deb -f "$old_deb" Depends | grep -q libspdlog || { echo "$old_deb is not 1.0.0"; exit 1; }
  git worktree remove --force "$work/v1.0.0"
fi
phase_done

# The kernel, its modules and device tree, and a static busybox, as Debian
# ships them for armhf: unpacked here, never installed.
phase "kernel and initramfs"
kernel_pkg=$(apt-cache depends linux-image-armmp:armhf | sed -n 's/.*Depends: \(linux-image-[^ ]*\)/\1/p' | head -n 1)
kernel_version=${kernel_pkg#linux-image-}
kernel_version=${kernel_version%:armhf}
if [ ! -d "$work/kernel/lib/modules/$kernel_version" ]; then
  rm -rf "$work/kernel" "$work/debs"
  mkdir -p "$work/debs" "$work/kernel" "$work/busybox"
  (cd "$work/debs" && apt-get download "$kernel_pkg" busybox-static:armhf 2>/dev/null)
  dpkg-deb -x "$work"/debs/linux-image-*.deb "$work/kernel"
  dpkg-deb -x "$work"/debs/busybox-static_*.deb "$work/busybox"
fi
vmlinuz=$work/kernel/boot/vmlinuz-$kernel_version
dtb=$work/kernel/usr/lib/linux-image-$kernel_version/vexpress-v2p-ca9.dtb
modules=$work/kernel/lib/modules/$kernel_version
initrd_dir=$work/initrd
rm -rf "$initrd_dir"
mkdir -p "$initrd_dir/bin" "$initrd_dir/modules"
cp "$work/busybox/bin/busybox" "$initrd_dir/bin/"
cp tests/board/init "$initrd_dir/init"
for module in virtio_mmio virtio_blk crc16 mbcache jbd2 crc32c_generic ext4; do
  find "$modules" -name "$module.ko" -exec cp {} "$initrd_dir/modules/" \;
done
# For the stage y2038: the bus's modules, the packaged tool and a static
# helper that sets the clock.
for module in i2c-algo-bit i2c-versatile i2c-dev; do
  find "$modules" -name "$module.ko" -exec cp {} "$initrd_dir/modules/" \;
done
mkdir -p "$initrd_dir/y2038"
dpkg-deb --fsys-tarfile "$new_deb" | tar -xO ./opt/light-test/bin/light_test >"$initrd_dir/y2038/light_test"
chmod 0755 "$initrd_dir/y2038/light_test"
install -m 0755 "$set_clock" "$initrd_dir/y2038/set_clock"
(cd "$initrd_dir" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# The Raspberry Pi-like board: the same board, whose device tree's model
# reads like a Pi's, and whose I2C controller (the one QEMU emulates, with
# the sensor's stand-in) is numbered bus 1; the other controller is off, so
# there is no bus 0, as on a Pi.
dtc -q -I dtb -O dts -o "$work/board.dts" "$dtb"
python3 - "$work/board.dts" "$work/pi.dts" <<'PY'
import re, sys
dts = open(sys.argv[1]).read()
dts = re.sub(r'(?m)^(\tmodel = )"[^"]*";', r'\1"Raspberry Pi 3 Model B Rev 1.2";', dts, count=1)
dts = re.sub(r'(?m)^\t\ti2c1 = "[^"]*";\n', "", dts)
dts = re.sub(r'(?m)^(\t\t)i2c0 = ("[^"]*/i2c@16000");', r'\1i2c1 = \2;', dts)
dts, n = re.subn(r'(?m)^(\t+)(i2c@2000 \{\n)', r'\1\2\1\tstatus = "disabled";\n', dts)
assert n == 1 and 'i2c1 = "' in dts and "i2c0 =" not in dts, "unexpected device tree"
open(sys.argv[2], "w").write(dts)
PY
dtc -q -I dts -O dtb -o "$work/pi.dtb" "$work/pi.dts"
# The BeagleBone-like board: its model reads like a BeagleBone Black's, the
# sensor's controller is bus 2 (the header's I2C there), and the other
# controller, which QEMU does not model (each transfer takes seconds to
# fail, like a header bus without pull-ups), is bus 0.
python3 - "$work/board.dts" "$work/bbb.dts" <<'PY'
import re, sys
dts = open(sys.argv[1]).read()
dts = re.sub(r'(?m)^(\tmodel = )"[^"]*";', r'\1"TI AM335x BeagleBone Black";', dts, count=1)
dts, n0 = re.subn(r'(?m)^(\t\t)i2c0 = ("[^"]*/i2c@16000");', r'\1i2c2 = \2;', dts)
dts, n1 = re.subn(r'(?m)^(\t\t)i2c1 = ("[^"]*/i2c@2000");', r'\1i2c0 = \2;', dts)
assert n0 == 1 and n1 == 1, "unexpected device tree"
open(sys.argv[2], "w").write(dts)
PY
dtc -q -I dts -O dtb -o "$work/bbb.dtb" "$work/bbb.dts"
phase_done

phase "Debian 12 armhf userland"
make_userland
# debootstrap takes this machine for a container and links proc to /proc.
[ -L "$rootfs/proc" ] && rm "$rootfs/proc" && mkdir "$rootfs/proc"
mkdir -p "$rootfs/lib/modules"
rm -rf "${rootfs:?}/lib/modules/$kernel_version"
cp -a "$modules" "$rootfs/lib/modules/"
depmod -b "$rootfs" "$kernel_version"
echo board >"$rootfs/etc/hostname"
# What every installed Debian system has, and debootstrap does not make.
printf '127.0.0.1\tlocalhost\n127.0.1.1\tboard\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
  >"$rootfs/etc/hosts"
echo "LABEL=root / ext4 defaults 0 1" >"$rootfs/etc/fstab"
printf 'i2c-versatile\ni2c-dev\n' >"$rootfs/etc/modules-load.d/board.conf"
install -m 0755 tests/board/board-check "$rootfs/usr/local/sbin/board-check"
install -m 0644 tests/board/board-check.service "$rootfs/etc/systemd/system/"
ln -sf /etc/systemd/system/board-check.service \
  "$rootfs/etc/systemd/system/multi-user.target.wants/board-check.service"
for unit in serial-getty@ttyAMA0.service getty@tty1.service getty-static.service apt-daily.timer \
            apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer; do
  ln -sf /dev/null "$rootfs/etc/systemd/system/$unit"
done
rm -f "$rootfs"/root/*.deb "$rootfs"/root/before-upgrade.log
[ ! -f "$old_deb" ] || cp "$old_deb" "$rootfs/root/light-test_1.0.0_armhf.deb"
cp "$new_deb" "$rootfs/root/light-test_new_armhf.deb"
cp "${new_deb%/*}/light-test-web_${version}_armhf.deb" "$rootfs/root/light-test-web_new_armhf.deb"
# The fleet's repository: this version, then with a higher one, and one
# signed by another key; the boards' copy of the key.
rm -rf "$rootfs/srv"/*
stages=${BOARD_STAGES:-install boot nodevice pi bbb apt y2038}
if [ -d "$repositories/repo-1" ]; then
  cp -a "$repositories/repo-1" "$repositories/foreign" "$rootfs/srv/"
  cp -a "$repositories/repo" "$rootfs/srv/repo-2"
  cp "$repositories/keyring.gpg" "$rootfs/srv/keyring.gpg"
  echo "$version $version.1" >"$rootfs/srv/versions"
else
  echo "NOTE: no repositories in $repositories (tests/board/repository-test.sh makes them): no apt boot"
  stages=${stages//apt/}
  table+=("$(printf '%-44s %s' "boot: apt" "skipped: no repositories")")
fi
rm -f "$work/root.img"
mkfs.ext4 -q -L root -d "$rootfs" "$work/root.img" 1G
phase_done

# The sensor's stand-in: counts 12, 24, 36, ... (10.00, 20.00, 30.00 lux),
# high byte first, where the tool's wake-up leaves the EEPROM's pointer:
# each byte written shifts into it, so the wake bytes and the measurement
# time (0x01 0x07 0x10 0x42 0x65) leave it at 0x4265, and 1.0.0's wake bytes
# alone at 0x0710. The EEPROM has the whole 64 KiB a 16-bit pointer reaches.
# The boot stage's further stand-ins, at 0x5c on channels 2 and 5 of a
# multiplexer: 24, 48, ... (20.00, 40.00 lux) and 36, 72, ... (30.00, 60.00).
python3 - "$work" <<'PY'
import sys
for name, step in (("eeprom.bin", 12), ("eeprom-ch2.bin", 24), ("eeprom-ch5.bin", 36)):
    data = bytearray(65536)
    for start, end in ((0x0710, 0x4265), (0x4265, 65536)):
        for i, at in enumerate(range(start, min(end - 1, start + 2 * 5000), 2)):
            data[at:at + 2] = (step * (i % 1800 + 1)).to_bytes(2, "big")
    open(sys.argv[1] + "/" + name, "wb").write(data)
PY

# Boots in lanes: the boots of a lane share one disk, in order; every lane
# starts from a copy of the disk made above. Two lanes run at a time: a boot
# keeps about one of the build machine's cores busy, and a lane's boots
# depend only on its own disk.
boot() {  # stage, disk, sensor's file
  local stage=$1 disk=$2 eeprom=$3 console=$work/console-$1.log board_dtb=$dtb
  local -a sensor=()
  [ "$stage" != pi ] || board_dtb=$work/pi.dtb
  [ "$stage" != bbb ] || board_dtb=$work/bbb.dtb
  if [ "$stage" != nodevice ]; then
    sensor=(-drive if=none,id=eeprom,file="$eeprom",format=raw
            -device at24c-eeprom,bus=i2c,address=0x23,rom-size=65536,drive=eeprom)
  fi
  # Several sensors: QEMU's PCA9548 at 0x70 with a stand-in at 0x5c on
  # channels 2 and 5, and a PCA9546 at 0x71 with nothing on it (made after
  # the stand-ins, so that "i2c.2" is the first's channel).
  if [ "$stage" = boot ]; then
    local channel
    for channel in 2 5; do
      cp "$work/eeprom-ch$channel.bin" "$work/eeprom-$stage-ch$channel.bin"
      sensor+=(-drive if=none,id=ch$channel,file="$work/eeprom-$stage-ch$channel.bin",format=raw)
    done
    sensor=(-device pca9548,bus=i2c,address=0x70,id=mux70 "${sensor[@]}"
            -device at24c-eeprom,bus=i2c.2,address=0x5c,rom-size=65536,drive=ch2
            -device at24c-eeprom,bus=i2c.5,address=0x5c,rom-size=65536,drive=ch5
            -device pca9546,bus=i2c,address=0x71,id=mux71)
  fi
  # A limit only for a board that hangs: two boards share the machine, and
  # the one that installs both packages with apt and runs python3 takes longest.
  local limit=600 start=$SECONDS
  [ "$stage" != apt ] || limit=720
  echo "== boot: $stage"
  rm -f "$console"
  timeout "$limit" qemu-system-arm -M vexpress-a9 -smp 2 -m 1024 -nographic -no-reboot \
    -kernel "$vmlinuz" -dtb "$board_dtb" -initrd "$work/initrd.gz" \
    -append "console=ttyAMA0 panic=-1 board.stage=$stage${BOARD_COMMIT:+ board.commit=$BOARD_COMMIT}" \
    -drive if=none,id=root,file="$disk",format=raw,cache=unsafe \
    -device virtio-blk-device,drive=root "${sensor[@]}" \
    -nic none -monitor none -serial file:"$console" >/dev/null 2>&1 || true
  grep -a "^BOARD $stage" "$console" | tr -d '\r' || true
  local result=ok
  if ! grep -aq "^BOARD $stage done failed=0" "$console"; then
    echo "boot '$stage' failed; its console:"
    tr -d '\r' <"$console"
    result=failed
  fi
  printf '%-44s %4d s %s\n' "boot: $stage" $((SECONDS - start)) "$result" >>"$work/boots"
  [ "$result" = ok ]
}
lane() {  # the lane's stages, joined by commas
  local disk=$work/root-${1//,/-}.img eeprom=$work/eeprom-${1//,/-}.bin
  cp --sparse=always "$work/root.img" "$disk"
  cp "$work/eeprom.bin" "$eeprom"
  for stage in ${1//,/ }; do boot "$stage" "$disk" "$eeprom" || break; done
  rm -f "$disk" "$eeprom"
}
worker() {  # lanes, one after the other; its output in a file of its own
  for lanes in "$@"; do lane "$lanes"; done >"$work/worker-$1.log" 2>&1
}
rm -f "$work/boots"
if [ -n "${BOARD_STAGES:-}" ]; then
  # BOARD_STAGES picks stages, on one disk in order, for a quicker look at one
  # of them.
  lane "${stages// /,}"
else
  # About 690 s and 860 s: the three boots of one disk and the initramfs's,
  # and the three boots of fresh disks (the apt boot needs the repositories).
  lanes_b="pi bbb"
  [[ " $stages " != *" apt "* ]] || lanes_b="$lanes_b apt"
  worker install,boot,nodevice y2038 &
  worker $lanes_b &
  wait
  cat "$work/worker-install,boot,nodevice.log" "$work/worker-pi.log"
fi
while read -r line; do table+=("$line"); done <"$work/boots"
failed=0
grep -q ' failed$' "$work/boots" && failed=1
for stage in $stages; do
  grep -q "^boot: $stage " "$work/boots" || { table+=("$(printf '%-44s %s' "boot: $stage" "not run: an earlier boot of its disk failed")"); failed=1; }
done

echo
echo "emulated board: steps and times"
printf '  %s\n' "${table[@]}"
printf '  %-44s %4d s\n' "all" $((SECONDS - started))
echo "console logs: $work/console-*.log"
exit "$failed"
