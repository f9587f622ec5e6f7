#!/usr/bin/env bash
# Checks the signed apt repository that scripts/release.sh makes, with
# throw-away keys: a missing key or one that cannot sign changes nothing; the
# repository's signature and contents; the packages install from it on
# Debian 12 and 13 for each architecture, and on this machine, where a second
# release of a higher version upgrades them; the companion from it runs its
# MQTT test on a Debian 13 root (Python 3.13, paho 2); a repository signed by
# another key is refused. Leaves in build-repo/ what the emulated board
# installs from: repo-1 (this version), repo-2 (and a higher one), foreign
# (signed by another key), keyring.gpg.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps.sh board
step() { echo "== $1"; step_start=$SECONDS; }
took() { echo "   ($((SECONDS - step_start)) s)"; }
fail() { echo "$*"; exit 1; }

work=$PWD/build-repo
rm -rf "$work"
mkdir -p "$work"
repo=$work/repo
version=$(sed -n 's/^project(light_test VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
higher=$version.1

step "keys"
export GNUPGHOME=$work/gnupg
mkdir -m 0700 "$GNUPGHOME"
# gpg starts an agent for each GnuPG home: none outlives the test.
installed_here=false
cleanup() {
  ! $installed_here || dpkg --purge light-test-web light-test-mqtt light-test >/dev/null 2>&1 || true
  gpgconf --kill all
}
trap cleanup EXIT
echo "trust-model always" >"$GNUPGHOME/gpg.conf"
new_key() {  # user id, then gpg's options; prints the fingerprint
  gpg --batch --passphrase '' "${@:2}" --quick-gen-key "$1" ed25519 sign 1d 2>/dev/null
  gpg --with-colons --list-keys "$1" | awk -F: '$1 == "fpr" { print $10; exit }'
}
key=$(new_key "light-test test releases <release@light-test.invalid>")
other=$(new_key "someone else <other@light-test.invalid>")
# Made in 2020, for a day.
expired=$(new_key "expired releases <expired@light-test.invalid>" --faked-system-time 20200101T000000)
# A key of which this machine has only the public part.
elsewhere=$(mktemp -d -p "$work")
public_only=$(GNUPGHOME=$elsewhere new_key "elsewhere <elsewhere@light-test.invalid>")
GNUPGHOME=$elsewhere gpg --export "$public_only" | gpg --batch --import 2>/dev/null
GNUPGHOME=$elsewhere gpgconf --kill all
took

step "no key, or one that cannot sign: one line, OUTDIR as it was"
mkdir -p "$repo" && echo "what was there" >"$repo/kept"
before=$(cd "$repo" && find . -printf '%p %s %T@\n' | sort)
for case in "" "$public_only" "$expired" "nobody@light-test.invalid"; do
  status=0
  said=$(LIGHT_TEST_SIGNING_KEY=$case scripts/release.sh "$repo" 2>&1) || status=$?
  [ "$status" -ne 0 ] && [ "$(wc -l <<<"$said")" -eq 1 ] && [[ "$said" == "release: "* ]] \
    || fail "release.sh with key '$case': status $status: $said"
  [ "$(cd "$repo" && find . -printf '%p %s %T@\n' | sort)" = "$before" ] \
    || fail "release.sh with key '$case' changed $repo"
  echo "   ${case:-no key}: $said"
done
rm -rf "$repo"
took

step "release $version"
LIGHT_TEST_SIGNING_KEY=$key scripts/release.sh "$repo" | sed 's/^/   /'
took

# An index's packages: name, version and architecture, a line each.
packages() {
  awk -v RS= '{ split($0, f, "\n"); p = v = a = ""
                for (i in f) { split(f[i], kv, ": "); if (kv[1] == "Package") p = kv[2]
                               if (kv[1] == "Version") v = kv[2]; if (kv[1] == "Architecture") a = kv[2] }
                print p, v, a }' "$1" | sort
}

step "its signature and contents"
keyring=$repo/light-test-archive-keyring.gpg
[ "$(gpg --show-keys --with-colons "$keyring" | awk -F: '$1 == "fpr" { print $10; exit }')" = "$key" ] \
  && file "$keyring" | grep -q 'OpenPGP Public Key' || fail "$keyring is not the signing key, in binary"
gpgv --keyring "$keyring" "$repo/dists/stable/InRelease" 2>/dev/null || fail "InRelease does not verify"
gpgv --keyring "$keyring" "$repo/dists/stable/Release.gpg" "$repo/dists/stable/Release" 2>/dev/null \
  || fail "Release.gpg does not verify"
release=$(gpgv --keyring "$keyring" --output - "$repo/dists/stable/InRelease" 2>/dev/null)
for field in "Origin: light-test" "Suite: stable" "Codename: stable" "Components: main" \
             "Architectures: amd64 arm64 armhf"; do
  grep -qx "$field" <<<"$release" || fail "InRelease has no '$field'"
done
for arch in amd64 arm64 armhf; do
  index=$repo/dists/stable/main/binary-$arch/Packages
  grep -q " $(sha256sum "$index" | cut -d' ' -f1) .* main/binary-$arch/Packages$" <<<"$release" \
    || fail "InRelease does not sign $index"
  listed=$(packages "$index")
  [ "$listed" = "light-test $version $arch
light-test-mqtt $version all
light-test-web $version $arch" ] || fail "binary-$arch: $listed"
  # Each file where the index says, with its checksum.
  awk '/^Filename:/ { f = $2 } /^SHA256:/ { print $2 "  " f }' "$index" | (cd "$repo" && sha256sum -c --quiet) \
    || fail "binary-$arch: a file is not as its index says"
done
took

# apt on a private configuration, with the repository's own key.
apt_with() {  # state directory, then sources lines
  local state=$1
  shift
  rm -rf "$state" && mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
  printf '%s\n' "$@" >"$state/sources.list"
}
apt_in() {  # state directory, then apt-get's arguments
  local state=$1
  shift
  apt-get -o Dir::Etc::sourcelist="$state/sources.list" -o Dir::Etc::sourceparts=/nonexistent \
    -o Dir::State::Lists="$state/lists" -o Dir::Cache="$state/cache" -o Debug::NoLocking=1 \
    -o APT::Sandbox::User=root "$@"
}
mirror=$(cat /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list 2>/dev/null \
         | sed -n 's/^URIs: *//p; s/^deb \(http[^ ]*debian\) .*/\1/p' | head -n 1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
ours="deb [signed-by=$keyring] file:$repo stable main"

for release in bookworm trixie; do
  step "Debian $release: the packages install from it on armhf, arm64 and amd64"
  state=$work/apt-$release
  apt_with "$state" "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $release main" "$ours"
  apt_in "$state" -qq -o APT::Architectures::=amd64 -o APT::Architectures::=arm64 \
    -o APT::Architectures::=armhf update
  for arch in armhf arm64 amd64; do
    plan=$(apt_in "$state" -s -y --no-install-recommends -o Dir::State::status=/dev/null \
             -o APT::Architecture="$arch" -o APT::Architectures="$arch" install light-test light-test-mqtt \
             light-test-web 2>&1) \
      || fail "$release $arch: $plan"
    grep -qx "Inst light-test ($version light-test:stable \[$arch\])" <<<"$plan" \
      && grep -qx "Inst light-test-mqtt ($version light-test:stable \[all\])" <<<"$plan" \
      && grep -qx "Inst light-test-web ($version light-test:stable \[$arch\])" <<<"$plan" \
      || fail "$release $arch: not from the repository: $plan"
    echo "   $arch: $(grep -c '^Inst' <<<"$plan") packages, light-test $version from the repository"
  done
  took
done

step "Debian 13: the companion from the repository, its MQTT test on Python 3.13 and paho 2"
root=$work/trixie-root
tests/board/debian-sysroot.sh --repo "$repo" --arch amd64 trixie light-test-mqtt "$root" >/dev/null
mkdir -p "$root/tmp" && chmod 1777 "$root/tmp"
cp /etc/machine-id "$root/etc/machine-id"
echo "127.0.0.1 localhost" >"$root/etc/hosts"
echo "   $(chroot "$root" /usr/bin/python3 --version)," \
     "paho-mqtt $(chroot "$root" /usr/bin/python3 -c 'import paho.mqtt; print(paho.mqtt.__version__)')"
build=()
[ ! -x build/tests/sensor_runner ] || build=(--build build)
/usr/bin/python3 tests/mqtt/mqtt_test.py --root "$root" --companion /usr/sbin/light-test-mqtt \
  --version "$version" "${build[@]}" | sed 's/^/   /'
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "the companion's test on Debian 13 failed"
rm -rf "$root"
took

step "release $higher into the same repository; another key's repository"
cp -a "$repo" "$work/repo-1"
src=$work/src
mkdir -p "$src"
git ls-files -co --exclude-standard | grep -v '^build' | tar -cf - -T - | tar -xf - -C "$src"
cp -a build-deps "$src/"  # armel's zlib and libmicrohttpd, made already
sed -i "s/^project(light_test VERSION $version /project(light_test VERSION $higher /" "$src/CMakeLists.txt"
{ printf 'light-test (%s) stable; urgency=medium\n\n  * A test release.\n\n -- %s  %s\n\n' \
    "$higher" "light-test developers <dev@light-test.invalid>" "$(date -R)"
  cat packaging/changelog; } >"$src/packaging/changelog"
(cd "$src" && LIGHT_TEST_SIGNING_KEY=$key scripts/release.sh "$repo") | sed 's/^/   /'
for arch in amd64 arm64 armhf; do
  listed=$(packages "$repo/dists/stable/main/binary-$arch/Packages")
  [ "$listed" = "light-test $higher $arch
light-test-mqtt $higher all
light-test-web $higher $arch" ] || fail "after the release of $higher, binary-$arch has: $listed"
done
[ "$(find "$repo/pool" -name "*_${version}_*.deb" | wc -l)" -eq 7 ] || fail "$version left the pool"
(cd "$src" && LIGHT_TEST_SIGNING_KEY=$other scripts/release.sh "$work/foreign") >/dev/null
cp "$keyring" "$work/keyring.gpg"
took

step "on this machine: install from the repository, upgrade to $higher, refuse the other key's"
state=$work/apt-here
apt_with "$state" "deb [signed-by=$keyring] file:$work/repo-1 stable main"
apt_in "$state" -qq update
installed_here=true
DEBIAN_FRONTEND=noninteractive apt_in "$state" -qq -y --no-install-recommends install light-test light-test-mqtt \
  light-test-web >/dev/null
installed() { dpkg-query -W -f '${Version}\n' light-test light-test-mqtt light-test-web | sort -u; }
[ "$(installed)" = "$version" ] || fail "installed from the repository: $(installed)"
echo "light-test light-test/i2c-bus string 3" | debconf-set-selections
dpkg-reconfigure -f noninteractive light-test
apt_with "$state" "deb [signed-by=$keyring] file:$work/foreign stable main"
status=0
said=$(apt_in "$state" update 2>&1) || status=$?
[ "$status" -ne 0 ] && grep -q "NO_PUBKEY" <<<"$said" || fail "another key's repository: $said"
echo "   another key's repository: $(grep -m 1 -o 'The following signatures.*' <<<"$said")"
apt_with "$state" "deb [signed-by=$keyring] file:$repo stable main"
apt_in "$state" -qq update
DEBIAN_FRONTEND=noninteractive apt_in "$state" -qq -y upgrade >/dev/null
[ "$(installed)" = "$higher" ] || fail "apt upgrade gave $(installed), not $higher"
grep -qx 'Environment=LIGHT_TEST_I2C_BUS=3' /etc/systemd/system/light-test.service.d/i2c-bus.conf \
  || fail "the upgrade from the repository lost the bus"
echo "   installed $version, upgraded to $higher with apt upgrade, still on bus 3"
dpkg --purge light-test-web light-test-mqtt light-test >/dev/null
installed_here=false
took
echo "repository checks: all passed"
