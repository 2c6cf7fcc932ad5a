#!/usr/bin/env bash
# Packs the Debian package from a built tree and checks it with Debian's own
# tools and against the build:
#   - lintian finds no errors and no warnings;
#   - the package holds exactly what the install rules install (manual pages and
#     changelog gzipped), owned by root, with the maintainer scripts;
#   - desktop-file-validate and appstreamcli validate accept the menu entry and
#     the metainfo as packed;
#   - the version is the same in the file name, the control file, the changelog
#     and the metainfo; Depends holds the computed library dependencies.
# Usage: deb_check.sh BUILD_DIR VERSION
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
build=$(cd "$1" && pwd) version=$2
arch=$(dpkg --print-architecture)
deb="$build/packages/keltoutil_${version}_${arch}.deb"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rm -f "$deb"
(cd "$build" && cpack --config CPackConfig.cmake -G DEB >"$work/cpack.log" 2>&1) \
    || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
[ -f "$deb" ] || { ls "$build/packages"; fail "no $deb"; }

# --- lintian: no errors, no warnings (accepted lower-level tags are in the
# README's packaging notes).
lintian --allow-root --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 \
    || { cat "$work/lintian.log"; fail "lintian"; }
sed 's/^/lintian: /' "$work/lintian.log"

# --- contents against the install rules.
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/stage" && find . -type f -o -type l) | sed 's|^\.||' \
    | sed -E 's|^(/usr/share/man/.*[^z])$|\1.gz|; s|^(/usr/share/doc/keltoutil/changelog)$|\1.gz|' \
    | sort >"$work/expected"
dpkg-deb --fsys-tarfile "$deb" | tar -tv >"$work/listing"
awk '$1 !~ /^d/ { print $6 }' "$work/listing" | sed 's|^\.||' | sort >"$work/packed"
diff -u "$work/expected" "$work/packed" || fail "package contents differ from the install rules (- installed, + packed)"
awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' "$work/listing" || fail "files not owned by root"
for f in /usr/bin/KeltoUtil /usr/share/applications/keltoutil.desktop /lib/udev/rules.d/70-kelto-bootloader.rules \
         /usr/share/metainfo/org.kelto.keltoutil.metainfo.xml /usr/share/man/man1/KeltoUtil.1.gz \
         /usr/share/doc/keltoutil/copyright /usr/share/doc/keltoutil/changelog.gz \
         /usr/share/icons/hicolor/256x256/apps/keltoutil.png; do
    grep -qx "$f" "$work/packed" || fail "$f missing"
done
# Every program in /usr/bin has its manual page.
for program in $(grep '^/usr/bin/' "$work/packed"); do
    grep -qx "/usr/share/man/man1/$(basename "$program").1.gz" "$work/packed" || fail "no manual page for $program"
done

# --- control data.
dpkg-deb -e "$deb" "$work/control"
for script in postinst postrm; do
    [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not 0755"
done
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = keltoutil ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for lib in libhidapi-hidraw0 libasound2 libfreetype6 libc6 libx11-6 libdbus-1-3; do
    [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

# --- the same version everywhere.
dpkg-deb -x "$deb" "$work/root"
metainfo="$work/root/usr/share/metainfo/org.kelto.keltoutil.metainfo.xml"
changelog_version=$(zcat "$work/root/usr/share/doc/keltoutil/changelog.gz" | dpkg-parsechangelog -l - -S Version)
release_version=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -n 1)
for v in "$(field Version)" "$changelog_version" "$release_version"; do
    [ "$v" = "$version" ] || fail "version $v, not $version (control, changelog, metainfo release)"
done

# --- the freedesktop files as packed.
desktop-file-validate "$work/root/usr/share/applications/keltoutil.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
# The metainfo names every program the package installs.
for program in $(grep '^/usr/bin/' "$work/packed"); do
    grep -q "<binary>$(basename "$program")</binary>" "$metainfo" || fail "metainfo does not provide $(basename "$program")"
done

echo "package_deb: $(basename "$deb") passes lintian, holds what the install rules install, menu entry and metainfo valid"
