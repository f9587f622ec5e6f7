#!/usr/bin/env bash
# Checks that a package's Depends resolve against one Debian release's
# package lists for the package's architecture and, given DIR, makes a root
# of that release from exactly the packages that installing it there would
# pull in. The package is a .deb file, or with --repo the name of a package
# in that apt repository (made by scripts/release.sh), taken with the
# repository's own key. The machine's own apt sources are not touched: apt
# runs on a private configuration.
#   tests/board/debian-sysroot.sh RELEASE PACKAGE.deb... [DIR]    (RELEASE: bookworm, trixie)
#   tests/board/debian-sysroot.sh --repo OUTDIR --arch ARCH RELEASE PACKAGE [DIR]
set -euo pipefail
repo="" arch=""
while [ "${1:-}" = --repo ] || [ "${1:-}" = --arch ]; do
  [ "$1" = --repo ] && repo=$(realpath "$2") || arch=$2
  shift 2
done
release=$1
shift
debs=()
if [ -z "$repo" ]; then
  # Several packages go in together (one may depend on another).
  while [ $# -gt 0 ] && [[ "$1" == *.deb ]]; do debs+=("$(realpath "$1")"); shift; done
  package=${debs[0]}
  arch=$(dpkg-deb -f "$package" Architecture)
  name=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package; done | paste -sd ' ')
else
  package=$1 name=$1
  shift
fi
root=${1:-}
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
targets=("$package")
[ -n "$repo" ] || targets=("${debs[@]}")
if ! plan=$(apt-get "${apt_private[@]}" -s -y --no-install-recommends install "${targets[@]}" 2>&1); then
  echo "$name is not installable on $release:"; echo "$plan"; exit 1
fi
mapfile -t packages < <(awk '$1 == "Inst" {print $2}' <<<"$plan" | grep -vxF -f <(tr ' ' '\n' <<<"$name"))
echo "$release: $name pulls in ${packages[*]}"
[ -n "$root" ] || exit 0

rm -rf "$root"
mkdir -p "$root"
if [ -n "$repo" ]; then
  packages+=("$name")
else
  # The packages themselves go in too, so the root is what the board has.
  for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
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
