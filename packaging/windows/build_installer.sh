#!/usr/bin/env bash
# Builds the Windows installer into dist/:
#   dist/VelkorVPN-Setup-<version>.exe
# A Release cross build of the client in build/package-windows, its files
# staged with the licences, then Debian's makensis. Called by scripts/package.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
JOBS=${JOBS:-2}
BUILD=$ROOT/build/package-windows
STAGE=$BUILD/stage
log() { printf 'build_installer.sh: %s\n' "$*" >&2; }

VERSION=$(sed -n 's/^project(velkor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$VERSION" ] || { log "no project version in CMakeLists.txt"; exit 1; }
command -v makensis >/dev/null || { log "makensis is missing (scripts/bootstrap.sh installs nsis)"; exit 1; }

# Signed with Authenticode when a certificate and its key are given, never
# otherwise: the client here, the uninstaller and the installer from makensis.
SIGN=
if [ -n "${VELKOR_SIGN_CERT:-}${VELKOR_SIGN_KEY:-}" ]; then
  [ -f "${VELKOR_SIGN_CERT:-}" ] && [ -f "${VELKOR_SIGN_KEY:-}" ] ||
    { log "signing needs both VELKOR_SIGN_CERT and VELKOR_SIGN_KEY as files"; exit 1; }
  command -v osslsigncode >/dev/null || { log "osslsigncode is missing (scripts/bootstrap.sh installs it)"; exit 1; }
  SIGN=$ROOT/packaging/windows/sign.sh
fi

# A fresh configuration: nothing kept from an earlier one (a demo build's
# loopback addresses); the compiled objects stay for the compiler cache.
cmake --fresh --preset windows -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELKOR_RELEASE=ON >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target velkor-vpn

# The loader and its licence come with the WebView2 SDK that bootstrap.sh
# restored from NuGet; the loader the build put beside the client wins.
SDK=$(ls -d third_party/nuget/microsoft.web.webview2/*/ 2>/dev/null | sort -V | tail -1)
LOADER=$BUILD/WebView2Loader.dll
[ -f "$LOADER" ] || LOADER=${SDK}build/native/x64/WebView2Loader.dll
[ -f "$LOADER" ] || { log "the x64 WebView2Loader.dll is missing (scripts/bootstrap.sh restores the SDK)"; exit 1; }
SDK_LICENCE=$(find "${SDK:-/nonexistent}" -maxdepth 1 -iname 'LICENSE.txt' -print -quit 2>/dev/null || true)

rm -rf "$STAGE"
mkdir -p "$STAGE/licences"
cp "$BUILD/velkor-vpn.exe" "$STAGE/"
x86_64-w64-mingw32-strip --strip-unneeded "$STAGE/velkor-vpn.exe"
[ -z "$SIGN" ] || "$SIGN" "$STAGE/velkor-vpn.exe"
cp "$LOADER" "$STAGE/"
cp resources/icons/velkor.ico "$STAGE/"
# Windows editors expect CR LF.
crlf() { sed 's/\r*$/\r/' "$1" > "$2"; }
crlf packaging/debian/copyright "$STAGE/licences/Velkor-VPN.txt"
# The MinGW-w64 runtime (winpthreads and the CRT start-up code) is linked in.
crlf /usr/share/doc/mingw-w64-x86-64-dev/copyright "$STAGE/licences/MinGW-w64.txt"
[ -n "$SDK_LICENCE" ] || { log "the WebView2 SDK's licence is missing from $SDK"; exit 1; }
crlf "$SDK_LICENCE" "$STAGE/licences/WebView2.txt"
SDK_NOTICE=$(find "$SDK" -maxdepth 1 -iname 'NOTICE.txt' -print -quit)
[ -z "$SDK_NOTICE" ] || crlf "$SDK_NOTICE" "$STAGE/licences/WebView2-NOTICE.txt"

mkdir -p dist
OUT=$ROOT/dist/VelkorVPN-Setup-$VERSION.exe
rm -f "$OUT"
NSIS_LOG=$BUILD/makensis.log
# The installer's own texts in every language the client ships.
node frontend/tools/locales.mjs nsis > "$BUILD/translations.nsh"
makensis -V4 -DVERSION="$VERSION" -DSTAGE="$STAGE" -DOUTFILE="$OUT" -DTRANSLATIONS="$BUILD/translations.nsh" ${SIGN:+-DSIGN="$SIGN"} \
  packaging/windows/velkor-vpn.nsi > "$NSIS_LOG" 2>&1 ||
  { tail -20 "$NSIS_LOG" >&2; log "makensis failed (whole log: $NSIS_LOG)"; exit 1; }
# No plug-in: one is unpacked into a temporary folder and loaded from there,
# which an installer or uninstaller run as SYSTEM must never do. makensis adds
# its plug-in start-up code only when a plug-in is called.
if grep -q 'Adding plug-ins initializing function' "$NSIS_LOG"; then
  rm -f "$OUT"
  log "the installer script calls a plug-in (a page or a call that unpacks one); see $NSIS_LOG"
  exit 1
fi
grep -i '^warning' "$NSIS_LOG" >&2 || true
log "built dist/VelkorVPN-Setup-$VERSION.exe ($(stat -c %s "$OUT") bytes)"
echo "$OUT"
