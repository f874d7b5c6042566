#!/usr/bin/env bash
# Builds the Debian package of the client and the Windows installer into dist/:
#   dist/velkor-vpn_<version>_<arch>.deb
#   dist/VelkorVPN-Setup-<version>.exe (packaging/windows/build_installer.sh)
# from a clean clone: packages (bootstrap), the page, a Release build with
# Debian's hardening flags in build/package, then the package tree, its
# dependencies from the binary (dpkg-shlibdeps) and dpkg-deb.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-2}
BUILD=$ROOT/build/package
log() { printf 'package.sh: %s\n' "$*" >&2; }

[ "${VELKOR_SKIP_BOOTSTRAP:-0}" = 1 ] || scripts/bootstrap.sh
# VELKOR_PAGE_BUILT=1: the caller built the page (scripts/test.sh), and a new
# build would delete it under the tests and builds that run beside this one.
[ "${VELKOR_PAGE_BUILT:-0}" = 1 ] || (cd frontend && npm run --silent build)

# The package's version comes from debian/changelog; its upstream part must be
# the project's version.
CHANGELOG=packaging/debian/changelog
VERSION=$(dpkg-parsechangelog -l "$CHANGELOG" -S Version)
PROJECT_VERSION=$(sed -n 's/^project(velkor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ "${VERSION%-*}" != "$PROJECT_VERSION" ]; then
  log "$CHANGELOG says $VERSION but CMakeLists.txt says $PROJECT_VERSION"
  exit 1
fi
grep -q "^\.TH .*\"Velkor VPN $PROJECT_VERSION\"" packaging/velkor-vpn.1 ||
  { log "packaging/velkor-vpn.1 does not name version $PROJECT_VERSION"; exit 1; }
grep -q "<release version=\"$PROJECT_VERSION\"" packaging/example.velkor.vpn.metainfo.xml ||
  { log "the metainfo has no release $PROJECT_VERSION"; exit 1; }
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$CHANGELOG" -S Timestamp)
export SOURCE_DATE_EPOCH
ARCH=$(dpkg --print-architecture)

# Debian's build flags (-O2, hardening, reproducible paths) decide the
# optimisation, not CMake's Release -O3. No -g: the binary is stripped and no
# debug-symbol package is made, and leaving it out makes the build faster.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
CFLAGS="$(dpkg-buildflags --get CFLAGS) $CPPFLAGS"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
# A fresh configuration: nothing kept from an earlier one in this tree.
# VELKOR_UNITY_BUILD=ON (scripts/test.sh sets it) compiles unity sources.
cmake --fresh -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKOR_RELEASE=ON -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_UNITY_BUILD="${VELKOR_UNITY_BUILD:-OFF}" -DVELKOR_REQUIRE_PAGE=ON -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target velkor-vpn

# The package tree, laid out as debhelper would: <work>/debian/<package>.
WORK=$BUILD/deb
PKG=$WORK/debian/velkor-vpn
rm -rf "$WORK"
mkdir -p "$WORK/debian"
cp packaging/debian/control packaging/debian/changelog "$WORK/debian/"
umask 022
DESTDIR=$PKG cmake --install "$BUILD" >/dev/null
# As dh_strip does: no debug symbols, no compiler notes.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$PKG/usr/bin/velkor-vpn"
DOC=$PKG/usr/share/doc/velkor-vpn
install -d "$DOC"
install -m 0644 packaging/debian/copyright "$DOC/copyright"
gzip -9n -c "$CHANGELOG" > "$DOC/changelog.Debian.gz"
gzip -9n "$PKG"/usr/share/man/man1/velkor-vpn.1
if [ -f packaging/debian/velkor-vpn.lintian-overrides ]; then
  install -d "$PKG/usr/share/lintian/overrides"
  install -m 0644 packaging/debian/velkor-vpn.lintian-overrides "$PKG/usr/share/lintian/overrides/velkor-vpn"
fi
find "$PKG" -type d -exec chmod 0755 {} +
find "$PKG" -type f -exec chmod 0644 {} +
chmod 0755 "$PKG/usr/bin/velkor-vpn"

(
  cd "$WORK"
  install -d -m 0755 "$PKG/DEBIAN"
  dpkg-shlibdeps -Tdebian/velkor-vpn.substvars debian/velkor-vpn/usr/bin/velkor-vpn
  echo "misc:Depends=" >> debian/velkor-vpn.substvars
  dpkg-gencontrol -pvelkor-vpn -Tdebian/velkor-vpn.substvars -P"$PKG"
  (cd "$PKG" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
    > "$PKG/DEBIAN/md5sums"
  chmod 0644 "$PKG/DEBIAN/control" "$PKG/DEBIAN/md5sums"
)

mkdir -p dist
DEB=dist/velkor-vpn_${VERSION}_${ARCH}.deb
rm -f "$DEB"
dpkg-deb --root-owner-group -Zxz --build "$PKG" "$DEB" >/dev/null
log "built $DEB ($(stat -c %s "$DEB") bytes)"

# The Windows installer (its path on stdout would be taken for the package's).
# Debian's flags above are for the Linux build only.
env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS JOBS="$JOBS" packaging/windows/build_installer.sh >&2

echo "$ROOT/$DEB"
