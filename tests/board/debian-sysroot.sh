#!/usr/bin/env bash
# Checks that a package's Depends resolve against one Debian release's
# package lists for the package's architecture and, given DIR, makes a root
# of that release from exactly the packages that installing it there would
# pull in. The package is a .deb file, or with --repo the name of a package
# in that apt repository (made by scripts/release.sh), taken with the
# repository's own key. The machine's own apt sources are not touched: apt
# runs on a private configuration.
#   tests/board/debian-sysroot.sh RELEASE PACKAGE.deb [DIR]    (RELEASE: bookworm, trixie)
#   tests/board/debian-sysroot.sh --repo OUTDIR --arch ARCH RELEASE PACKAGE [DIR]
set -euo pipefail
repo="" arch=""
while [ "${1:-}" = --repo ] || [ "${1:-}" = --arch ]; do
  [ "$1" = --repo ] && repo=$(realpath "$2") || arch=$2
  shift 2
done
release=$1 package=$2 root=${3:-}
if [ -z "$repo" ]; then
  package=$(realpath "$package")
  arch=$(dpkg-deb -f "$package" Architecture)
  name=$(dpkg-deb -f "$package" Package)
else
  name=$package
fi
mirror=$(cat /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list 2>/dev/null \
         | sed -n 's/^URIs: *//p; s/^deb \(http[^ ]*debian\) .*/\1/p' | head -n 1 || true)
mirror=${mirror:-http://deb.debian.org/debian}

state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $release main" \
  >"$state/sources.list"
[ -z "$repo" ] \
  || echo "deb [signed-by=$repo/light-test-archive-keyring.gpg] file:$repo stable main" >>"$state/sources.list"
apt_private=(-o Dir::Etc::sourcelist="$state/sources.list" -o Dir::Etc::sourceparts=/nonexistent
             -o Dir::State::Lists="$state/lists" -o Dir::State::status=/dev/null
             -o Dir::Cache="$state/cache" -o APT::Architecture="$arch" -o APT::Architectures::="$arch"
             -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
apt-get "${apt_private[@]}" -qq update

# What installing the package on an empty system of that release brings in.
if ! plan=$(apt-get "${apt_private[@]}" -s -y --no-install-recommends install "$package" 2>&1); then
  echo "$name is not installable on $release:"; echo "$plan"; exit 1
fi
mapfile -t packages < <(awk '$1 == "Inst" {print $2}' <<<"$plan" | grep -vx "$name")
echo "$release: $name pulls in ${packages[*]}"
[ -n "$root" ] || exit 0

rm -rf "$root"
mkdir -p "$root"
if [ -n "$repo" ]; then
  packages+=("$name")
else
  # The package itself goes in too, so the root is what the board has.
  dpkg-deb -x "$package" "$root"
fi
(cd "$state/cache/archives" && apt-get "${apt_private[@]}" -qq download "${packages[@]/%/:$arch}")
for deb in "$state"/cache/archives/*.deb; do dpkg-deb -x "$deb" "$root"; done
# /bin, /sbin, /lib and /lib64 are links into /usr, as on every current Debian
# system: a program's loader (/lib/ld-linux-armhf.so.3,
# /lib/ld-linux-aarch64.so.1, /lib64/ld-linux-x86-64.so.2) must be found in
# the root.
for dir in bin sbin lib lib64; do
  if [ -d "$root/$dir" ] && [ ! -L "$root/$dir" ]; then
    mkdir -p "$root/usr/$dir"
    cp -a "$root/$dir/." "$root/usr/$dir/"
    rm -rf "${root:?}/$dir"
  fi
  ln -sfn "usr/$dir" "$root/$dir"
done
