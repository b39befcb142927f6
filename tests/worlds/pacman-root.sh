#!/usr/bin/env bash
# Installs a throwaway package into a private pacman root, with the real
# makepkg and pacman:
#
#   tests/worlds/pacman-root.sh DIR PKGNAME VERSION
#
# VERSION is pkgver-pkgrel ("1.2.3-1"; "-1" is added when it has no "-").
# The package holds one small file, /usr/share/PKGNAME/version. makepkg runs as
# the unprivileged account nobody when run by root, and `pacman -U` installs
# the package into DIR, creating DIR and its database on the first call; call
# again with another name to add a package to the same root.
#
# Afterwards:
#   pacman --root DIR --dbpath DIR/var/lib/pacman -Q PKGNAME
# answers "PKGNAME VERSION", and DIR/.path/pacman is a wrapper that runs the
# real pacman with those two options, so that a test can put DIR/.path first
# on PATH and let a plain `pacman -Q NAME` answer from this database.
#
# Prints nothing on success; on failure prints what makepkg or pacman said on
# standard error and exits non-zero.
set -euo pipefail

if (($# != 3)); then
  echo "usage: pacman-root.sh DIR PKGNAME VERSION" >&2
  exit 2
fi
dir=$(realpath -m "$1")
name=$2
version=$3
pkgver=${version%-*}
pkgrel=1
[[ $version == *-* ]] && pkgrel=${version##*-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/build" "$work/home"
cat >"$work/build/PKGBUILD" <<PKGBUILD
pkgname=$name
pkgver=$pkgver
pkgrel=$pkgrel
pkgdesc="throwaway package of a test world"
arch=(any)
license=(custom)
package() {
  install -d "\$pkgdir/usr/share/$name"
  echo "$version" >"\$pkgdir/usr/share/$name/version"
}
PKGBUILD

builder=()
if ((EUID == 0)); then
  chown -R 65534:65534 "$work"
  builder=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
if ! (cd "$work/build" && "${builder[@]}" env -i HOME="$work/home" PATH=/usr/bin:/bin \
  LANG=C.UTF-8 PKGDEST="$work/build" PKGEXT=.pkg.tar makepkg --nodeps --noconfirm --noprogressbar \
  >"$work/makepkg.log" 2>&1); then
  cat "$work/makepkg.log" >&2
  exit 1
fi

mkdir -p "$dir/var/lib/pacman" "$dir/var/cache/pacman/pkg" "$dir/.path"
if ! pacman --root "$dir" --dbpath "$dir/var/lib/pacman" \
  --cachedir "$dir/var/cache/pacman/pkg" --logfile "$dir/var/log/pacman.log" \
  --noconfirm --noprogressbar --nodeps \
  -U "$work"/build/"$name"-*.pkg.tar >"$work/pacman.log" 2>&1; then
  cat "$work/pacman.log" >&2
  exit 1
fi

printf '#!/usr/bin/env bash\nexec %q --root %q --dbpath %q "$@"\n' \
  "$(command -v pacman)" "$dir" "$dir/var/lib/pacman" >"$dir/.path/pacman"
chmod 755 "$dir/.path/pacman"
