#!/usr/bin/env bash
# Installs, from Debian's archive, what building and testing the tool needs;
# does nothing when everything is already there.
#   scripts/install-deps.sh          the build machine's build and tests
#   scripts/install-deps.sh board    also the armhf cross build, qemu and packaging
#   scripts/install-deps.sh emulated-board
#                                    the emulated ARM board (qemu-system-arm, debootstrap)
set -euo pipefail

packages=(g++ make cmake pkg-config libspdlog-dev libfmt-dev libgtest-dev libgmock-dev
          zlib1g-dev umockdev libumockdev-dev valgrind strace ccache gnuplot-nox fonts-dejavu-core scdoc
          mtail prometheus chromium python3 curl
          mosquitto mosquitto-clients python3-paho-mqtt openssl
          libmicrohttpd-dev libjs-dygraphs chromium-driver python3-selenium clang libclang-rt-14-dev
          nlohmann-json3-dev)
if [ "${1:-}" = board ]; then
  # The cross toolchains and their C and C++ runtimes (the -cross packages)
  # are architecture all, so they install beside any build machine. The tool
  # takes spdlog's and fmt's headers from the build machine's own -dev
  # packages, and the cross builds build GoogleTest from Debian's sources
  # (googletest): no multiarch library of armel or arm64 is needed. armel's
  # would have to match the build machine's libc6, and Debian's security
  # archive does not carry armel, so they cannot be installed next to an
  # up-to-date machine.
  # Not umockdev:armhf: it would replace the build machine's umockdev.
  # The armhf tool is built static with the armel toolchain (its libraries
  # are ARMv5TE, so the tool runs on ARMv6); the armhf toolchain and Debian's
  # armhf spdlog and fmt build the 1.0.0 package for the emulated board's
  # upgrade; the arm64 C and C++ runtime is what dpkg-shlibdeps reads the
  # arm64 package's Depends from. Those are the only multiarch libraries
  # here, and safe: the security archive carries armhf and arm64 with the
  # build machine's amd64, so their libc6 moves in step with the machine's.
  # zlib1g-dev:arm64 and libmicrohttpd-dev:arm64 are what the arm64
  # companions link, and dpkg-shlibdeps reads the packages' Depends from;
  # armel's zlib and libmicrohttpd for the static armhf companions are
  # fetched and made below, never installed.
  packages+=(googletest crossbuild-essential-armhf libspdlog-dev:armhf libfmt-dev:armhf
             g++-arm-linux-gnueabi crossbuild-essential-arm64
             libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64 zlib1g-dev:arm64 libmicrohttpd-dev:arm64
             qemu-user dpkg-dev lintian systemd file i2c-tools adduser
             reprepro gnupg)
fi

if [ "${1:-}" = emulated-board ]; then
  # qemu-user-static with binfmt-support runs the armhf userland's second
  # stage of debootstrap on this machine.
  packages=(qemu-system-arm qemu-user-static binfmt-support debootstrap e2fsprogs cpio kmod
            python3 git device-tree-compiler)
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# armhf: the 1.0.0 package's libraries, and the emulated board's kernel and
# busybox, which are downloaded, never installed; arm64: its runtime.
if [ "${1:-}" != "" ]; then
  for arch in armhf arm64; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
  done
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
enable_binfmt() {
  [ "${1:-}" = emulated-board ] || return 0
  [ -e /proc/sys/fs/binfmt_misc/register ] \
    || $sudo mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  [ -e /proc/sys/fs/binfmt_misc/qemu-arm ] || $sudo update-binfmts --enable qemu-arm
}
# The static armhf companions link armel's libz.a: Debian's zlib1g-dev:armel,
# downloaded with a private apt configuration (this machine's sources, the
# armel architecture) and unpacked into build-deps/armel, where the armhf
# toolchain file looks. Installing it is not possible: the security archive
# has no armel, so armel's libc6 cannot match an up-to-date machine's.
# light_web links libmicrohttpd, whose Debian build brings GnuTLS along (no
# static GnuTLS in Debian, and far more than the page needs): it is built
# from Debian's source package of this release, without HTTPS, into the
# same place.
armel_deps() {
  [ "${1:-}" = board ] || return 0
  local root dir state mirror security
  root=$(cd "$(dirname "$0")/.." && pwd)
  dir=$root/build-deps/armel
  [ ! -f "$dir/usr/lib/arm-linux-gnueabi/libz.a" ] || [ ! -f "$dir/usr/lib/arm-linux-gnueabi/libmicrohttpd.a" ] \
    || return 0
  mirror=$(cat /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list 2>/dev/null \
           | sed -n 's/^URIs: *//p; s/^deb \(http[^ ]*debian\) .*/\1/p' | head -n 1 || true)
  mirror=${mirror:-http://deb.debian.org/debian}
  security=$(cat /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list 2>/dev/null \
             | sed -n 's/^URIs: *\(.*security.*\)/\1/p; s/^deb \(http[^ ]*security[^ ]*\) .*/\1/p' | head -n 1 || true)
  state=$(mktemp -d)
  mkdir -p "$state/lists/partial" "$state/archives/partial"
  local keyring=signed-by=/usr/share/keyrings/debian-archive-keyring.gpg
  {
    echo "deb [arch=armel $keyring] $mirror bookworm main"
    echo "deb-src [$keyring] $mirror bookworm bookworm-updates main"
    [ -z "$security" ] || echo "deb-src [$keyring] $security bookworm-security main"
  } >"$state/sources.list"
  local apt=(apt-get -q -o Dir::Etc::sourcelist="$state/sources.list" -o Dir::Etc::sourceparts=/nonexistent
             -o Dir::State::Lists="$state/lists" -o Dir::Cache="$state" -o Dir::State::status=/dev/null
             -o APT::Architecture=armel -o APT::Architectures::=armel -o Debug::NoLocking=1
             -o APT::Sandbox::User=root)
  if ! { "${apt[@]}" update >"$state/log" 2>&1 &&
         (cd "$state" && "${apt[@]}" download zlib1g-dev:armel >>"$state/log" 2>&1) &&
         (cd "$state" && "${apt[@]}" source --download-only libmicrohttpd >>"$state/log" 2>&1); }; then
    echo "install-deps: cannot fetch zlib1g-dev:armel or libmicrohttpd's source: $(grep -m 1 '^E: ' "$state/log")" >&2
    rm -rf "$state"
    return 1
  fi
  rm -rf "$dir" && mkdir -p "$dir"
  dpkg-deb -x "$state"/zlib1g-dev_*_armel.deb "$dir"
  echo "zlib1g-dev:armel unpacked into $dir (libz.a for the static armhf build)"
  # apt checked the source's files against the archive's signed index.
  (cd "$state" && dpkg-source -x libmicrohttpd_*.dsc src >>"$state/log" 2>&1)
  local flags="-march=armv6+fp -marm -mfpu=vfp -mfloat-abi=softfp -Os -ffunction-sections -fdata-sections"
  flags="$flags -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
  if ! (cd "$state/src" &&
        ./configure --host=arm-linux-gnueabi --prefix="$dir/usr" --libdir="$dir/usr/lib/arm-linux-gnueabi" \
          --disable-shared --enable-static --disable-https --without-gnutls --disable-doc \
          --disable-examples --disable-curl --disable-nls --disable-postprocessor \
          --disable-httpupgrade CFLAGS="$flags" &&
        make -j "$(nproc)" -C src/microhttpd && make -C src/microhttpd install &&
        make -C src/include install) >>"$state/log" 2>&1; then
    echo "install-deps: cannot build libmicrohttpd for armel (its log: $state/log)" >&2
    return 1
  fi
  echo "libmicrohttpd $(sed -n 's/^Version: //p' "$state"/libmicrohttpd_*.dsc) built for armel without HTTPS into $dir"
  rm -rf "$state"
}

if [ ${#missing[@]} -eq 0 ]; then
  enable_binfmt "${1:-}"
  armel_deps "${1:-}"
  exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A mirror caught mid-sync fails one index now and then: try again, and go on
# with what there is when only that index stays out of reach.
for attempt in 1 2 3; do
  $sudo apt-get update && break
  echo "apt-get update failed (attempt $attempt)"
  sleep 10
done
log=$(mktemp /tmp/install-deps-XXXXXX.log)
if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
  # One line that names the package and the reason; apt's screen stays in the log.
  reason=$(sed -n 's/^ *\([^ ]*\) : \(Pre\)\?Depends: \(.*\)$/\1 needs \3/p;
                   s/^E: Unable to locate package \(.*\)$/no package \1 in the archive/p;
                   s/^E: Package .\(.*\). has no installation candidate$/no installable \1 in the archive/p' \
             "$log" | head -n 1)
  echo "install-deps: cannot install: ${reason:-$(grep '^E: ' "$log" | head -n 1)} (apt's output: $log)" >&2
  exit 1
fi
rm -f "$log"
enable_binfmt "${1:-}"
armel_deps "${1:-}"
