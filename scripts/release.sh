#!/usr/bin/env bash
# Builds every package of the project and puts them in a signed apt
# repository in OUTDIR, for boards to install and upgrade with apt:
#
#   LIGHT_TEST_SIGNING_KEY=FINGERPRINT scripts/release.sh OUTDIR
#
# Suite "stable", component "main", architectures armhf, arm64 and amd64
# (light-test for each, light-test-mqtt, architecture all, in each), made and
# signed by reprepro with the key named in LIGHT_TEST_SIGNING_KEY from the
# caller's GnuPG home (GNUPGHOME). OUTDIR/light-test-archive-keyring.gpg is
# that key's public part, for a Signed-By line. Run again into the same
# OUTDIR after the version went up (CMakeLists.txt's project version and the
# top entry of packaging/changelog), it adds the new packages; a version that
# is there already stays as it was. Nothing in OUTDIR changes unless the whole
# repository was made and signed: without a usable key, it stops first.
# Runs as root on an amd64 Debian 12 build machine (scripts/install-deps.sh
# board installs what it needs).
set -euo pipefail

fail() { echo "release: $*" >&2; exit 1; }
[ $# -eq 1 ] || { echo "usage: LIGHT_TEST_SIGNING_KEY=KEY scripts/release.sh OUTDIR" >&2; exit 2; }
out=$(realpath -m "$1")
cd "$(dirname "$0")/.."
home=${GNUPGHOME:-$HOME/.gnupg}

# The key first: a missing or unusable key must stop before anything is built.
key=${LIGHT_TEST_SIGNING_KEY:-}
[ -n "$key" ] || fail "no signing key: set LIGHT_TEST_SIGNING_KEY to the id or fingerprint of an OpenPGP key in $home; $out is left as it was."
command -v gpg >/dev/null || scripts/install-deps.sh board
mapfile -t fingerprints < <(gpg --batch --with-colons --list-secret-keys -- "$key" 2>/dev/null \
                              | awk -F: '$1 == "sec" { primary = 1 } $1 == "fpr" && primary { print $10; primary = 0 }')
[ ${#fingerprints[@]} -gt 0 ] || fail "no secret key $key in $home: it cannot sign; $out is left as it was."
[ ${#fingerprints[@]} -eq 1 ] || fail "$key names ${#fingerprints[@]} keys in $home: give its fingerprint; $out is left as it was."
fingerprint=${fingerprints[0]}
if ! signed=$(echo "light-test" | gpg --batch --yes --local-user "$fingerprint" --detach-sign -o /dev/null 2>&1); then
  fail "the key $key cannot sign ($(grep -v '^gpg: using' <<<"$signed" | tail -n 1)); $out is left as it was."
fi

# The version, as set in both places.
version=$(sed -n 's/^project(light_test VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
changelog=$(dpkg-parsechangelog -l packaging/changelog -SVersion)
[ "$version" = "$changelog" ] \
  || fail "CMakeLists.txt says $version, packaging/changelog's top entry $changelog: set both to the version to release."
[ "$(dpkg --print-architecture)" = amd64 ] || fail "the amd64 package is built natively: run this on an amd64 machine."

# The packages: the tool and the page for each architecture (amd64 natively,
# armhf and arm64 with the presets' cross toolchains), the companion once. No tests:
# scripts/test.sh and tests/board/board-test.sh are where they run.
scripts/install-deps.sh board
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
debs=()
for arch in amd64 armhf arm64; do
  echo "building the $arch package"
  # Beside build/ and the presets' directories, at the same depth: a compiler
  # cache (CI's) finds what they compiled.
  dir=build-release-$arch
  preset=$arch
  [ "$arch" != amd64 ] || preset=native
  rm -f "$dir"/*.deb
  { cmake --preset "$preset" -B "$dir" -DBUILD_TESTING=OFF && cmake --build "$dir" -j "$(nproc)" &&
      (cd "$dir" && cpack); } >"$stage/build.log" 2>&1 \
    || { tail -n 30 "$stage/build.log"; fail "the $arch build failed; $out is left as it was."; }
  debs+=("$dir/light-test_${version}_$arch.deb" "$dir/light-test-web_${version}_$arch.deb")
done
debs+=("build-release-amd64/light-test-mqtt_${version}_all.deb")

# The repository is made anew, in a stage, from what OUTDIR's pool holds and
# the new packages; reprepro keeps the newest version of each package.
mkdir -p "$stage/conf"
cat >"$stage/conf/distributions" <<EOF
Origin: light-test
Label: light-test
Suite: stable
Codename: stable
Architectures: amd64 arm64 armhf
Components: main
Description: light-test: ambient light measuring for ARM boards, and its companions
SignWith: $fingerprint
EOF
released=()
[ ! -d "$out/pool" ] || mapfile -t released < <(find "$out/pool" -name '*.deb' | sort)
for deb in "${debs[@]}"; do
  if [ -n "$(find "$out/pool" -name "$(basename "$deb")" 2>/dev/null)" ]; then
    echo "$(basename "$deb") is in $out already: kept as it was (raise the version to release a change)."
  else
    released+=("$deb")
  fi
done
reprepro -b "$stage" --silent includedeb stable "${released[@]}"
gpg --export "$fingerprint" >"$stage/key.gpg"
gpgv --keyring "$stage/key.gpg" "$stage/dists/stable/InRelease" 2>/dev/null \
  || fail "reprepro's signature does not verify; $out is left as it was."

# Into OUTDIR: the packages first, then the indices at once, so that an apt
# reading along never finds an index naming a file not yet there.
mkdir -p "$out"
cp -a --no-clobber "$stage/pool" "$out/"
gpg --export --export-options export-minimal "$fingerprint" >"$out/.light-test-archive-keyring.gpg"
mv "$out/.light-test-archive-keyring.gpg" "$out/light-test-archive-keyring.gpg"
rm -rf "$out/.dists.old" "$out/.dists.new"
cp -a "$stage/dists" "$out/.dists.new"
[ ! -d "$out/dists" ] || mv "$out/dists" "$out/.dists.old"
mv "$out/.dists.new" "$out/dists"
rm -rf "$out/.dists.old"
echo "$out: light-test $version, signed by $fingerprint:"
reprepro -b "$stage" list stable | sed 's/^/  /'
