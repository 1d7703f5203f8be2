#!/usr/bin/env bash
# Builds the Debian package of Quillby-Lendra (the application and its camera tool, the menu
# entry, the icons, the software-centre description and the manual page) and checks it with
# desktop-file-validate, appstreamcli and lintian. Prints the package's path on its last line.
#
#   scripts/package.sh            builds into build-pkg/ (LENDRA_PACKAGE_BUILD names another folder)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh --package >&2

build=${LENDRA_PACKAGE_BUILD:-build-pkg}
stage=$build/stage
app_id=be.ostrelle.quillby-lendra

# Debian's compiler and linker flags (hardening included), so the binaries are built the way
# Debian builds its own packages. The tool is looked for beside the program; the fallback path
# names the installed tool too, never a folder of the machine that built the package.
flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
flags="$flags $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)"
ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DLENDRA_BUILD_TESTS=OFF -DLENDRA_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DLENDRA_TOOL_DEVELOPMENT_PATH=/usr/lib/quillby-lendra/lendra-camera >&2
cmake --build "$build" --parallel "$(nproc)" >&2

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
changelog_version=$(dpkg-parsechangelog -l packaging/changelog -S Version)
if [ "$version" != "$changelog_version" ]; then
  echo "packaging/changelog names version $changelog_version, the project is $version: add its entry." >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
deb=$root/$build/quillby-lendra_${version}_${arch}.deb

rm -rf "$stage"
DESTDIR=$root/$stage cmake --install "$build" --strip >&2
# As Debian's own packages: the compiler's identification notes are of no use installed.
strip --remove-section=.comment --remove-section=.note "$stage"/usr/lib/quillby-lendra/*
doc=$stage/usr/share/doc/quillby-lendra
install -d -m 755 "$doc"
install -m 644 packaging/copyright "$doc/copyright"
gzip -9n <packaging/changelog >"$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"

# The libraries the binaries link, as Debian package dependencies with their minimum versions.
# The QtWebEngine libraries' own entry brings libqt6webenginecore6-bin, the engine's helper process.
# dpkg-shlibdeps wants a source package's debian/control, and finds the package's root by its DEBIAN folder.
install -d -m 755 "$stage/DEBIAN"
shlibs_work=$(mktemp -d)
trap 'rm -rf "$shlibs_work"' EXIT
mkdir "$shlibs_work/debian"
printf 'Source: quillby-lendra\n\nPackage: quillby-lendra\nArchitecture: any\n' >"$shlibs_work/debian/control"
shlibs=$(cd "$shlibs_work" && dpkg-shlibdeps -O \
  "$root/$stage/usr/lib/quillby-lendra/quillby-lendra" "$root/$stage/usr/lib/quillby-lendra/lendra-camera")
shlibs=${shlibs#shlibs:Depends=}

installed_size=$(du -s -k --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
  -e "s/@SHLIBS_DEPENDS@/$shlibs/" packaging/control.in >"$stage/DEBIAN/control"
(cd "$stage" && find usr -type f -printf '%P\n' | LC_ALL=C sort | sed 's|^|usr/|' | xargs md5sum) >"$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
# What cmake installs carries the build user's umask; a package holds 755 folders and 644 files
# (755 for the programs).
find "$stage" -type d -exec chmod 755 {} +
find "$stage/usr" -type f ! -path '*/usr/lib/quillby-lendra/*' -exec chmod 644 {} +

dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >&2

echo "== Vérification du paquet" >&2
desktop-file-validate "$stage/usr/share/applications/$app_id.desktop" >&2
appstreamcli validate --no-net "$stage/usr/share/metainfo/$app_id.metainfo.xml" >&2
# Errors stop the build; warnings are shown.
lintian --fail-on error --allow-root "$deb" >&2 || {
  echo "lintian a trouvé des erreurs dans $deb." >&2
  exit 1
}
echo "$deb"
