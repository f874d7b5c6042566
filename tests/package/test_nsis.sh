#!/usr/bin/env bash
# The Windows installer end to end under Wine, in a fresh prefix: a silent
# install puts every file, the Start-menu shortcut and the Add or Remove
# Programs entry in place; the installed client starts (and, without the
# WebView2 runtime, ends with status 1 and the reason logged); a silent
# uninstall leaves nothing of ours behind, except what it must keep: the
# user's web-view folder, the core service's registry values and sealed files.
#   test_nsis.sh [installer.exe]   (default: build it with packaging/windows/build_installer.sh)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
T0=$(date +%s)
fail() { printf 'test_nsis: FAIL: %s\n' "$*" >&2; exit 1; }
ok() { printf 'test_nsis: ok (%3d s): %s\n' $(( $(date +%s) - T0 )) "$*"; }

SETUP=${1:-}
if [ -z "$SETUP" ]; then
  SETUP=$(packaging/windows/build_installer.sh | tail -1)
fi
[ -f "$SETUP" ] || fail "no installer at $SETUP"
VERSION=$(sed -n 's/^project(velkor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(basename "$SETUP")" = "VelkorVPN-Setup-$VERSION.exe" ] || fail "unexpected installer name $(basename "$SETUP")"
STAGE=$ROOT/build/package-windows/stage
ok "installer $(basename "$SETUP") ($(stat -c %s "$SETUP") bytes)"

# A fresh prefix of its own; removed at the end.
export VELKOR_WINE_ROOT=$ROOT/build/package-windows/wine-test
rm -rf "$VELKOR_WINE_ROOT"
WINE=scripts/wine-run.sh
# wine-run.sh's environment: without its HOME and TMPDIR, wineserver -w finds
# no server and returns at once.
export WINEPREFIX=$VELKOR_WINE_ROOT/prefix
server() { HOME=$VELKOR_WINE_ROOT/home TMPDIR=$VELKOR_WINE_ROOT/tmp wineserver "$@"; }
cleanup() { server -k >/dev/null 2>&1 || true; rm -rf "$VELKOR_WINE_ROOT"; }
trap cleanup EXIT
# No lasting wine server here: waiting for the server's end is waiting for
# every program in the prefix, the uninstaller's second self included.
waitwine() { server -w; }
C=$WINEPREFIX/drive_c
APP="$C/Program Files/Velkor VPN"
LINK="$C/ProgramData/Microsoft/Windows/Start Menu/Programs/Velkor VPN.lnk"
UNINST_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velkor VPN'
SERVICE_KEY='HKLM\SOFTWARE\Velkor VPN'
reg() { "$WINE" reg "$@" /reg:64 2>/dev/null | tr -d '\r'; }
value() { reg query "$UNINST_KEY" /v "$1" | awk -v n="$1" '$1 == n { $1 = ""; $2 = ""; sub(/^  /, ""); print }'; }

# What belongs to the core service's package, there before and after.
"$WINE" reg add "$SERVICE_KEY" /v InstallerTestMarker /t REG_SZ /d kept /f /reg:64 >/dev/null 2>&1
mkdir -p "$C/ProgramData/Velkor VPN"
echo sealed > "$C/ProgramData/Velkor VPN/app_data.bin"

# --- silent install ----------------------------------------------------------
"$WINE" "$(winepath -w "$SETUP" 2>/dev/null || echo "Z:$SETUP")" /S || fail "the installer exited with $?"
waitwine
for f in velkor-vpn.exe WebView2Loader.dll; do
  cmp -s "$STAGE/$f" "$APP/$f" || fail "$f is missing or differs from the staged one"
done
for f in "$STAGE"/licences/*.txt; do
  cmp -s "$f" "$APP/licences/$(basename "$f")" || fail "licence $(basename "$f") is missing"
done
[ -f "$APP/Uninstall Velkor VPN.exe" ] || fail "no uninstaller"
[ -f "$LINK" ] || fail "no Start-menu shortcut"
grep -qa 'v.e.l.k.o.r.-.v.p.n...e.x.e' "$LINK" || grep -qa 'velkor-vpn.exe' "$LINK" || fail "the shortcut does not name velkor-vpn.exe"
ok "files in place: $(cd "$APP" && find . -type f | sort | tr '\n' ' ')"

[ "$(value DisplayName)" = "Velkor VPN" ] || fail "DisplayName is '$(value DisplayName)'"
[ "$(value DisplayVersion)" = "$VERSION" ] || fail "DisplayVersion is '$(value DisplayVersion)'"
[ "$(value Publisher)" = "Velkor" ] || fail "Publisher is '$(value Publisher)'"
[ "$(value DisplayIcon)" = '"C:\Program Files\Velkor VPN\velkor-vpn.exe",0' ] || fail "DisplayIcon is '$(value DisplayIcon)'"
[ "$(value UninstallString)" = '"C:\Program Files\Velkor VPN\Uninstall Velkor VPN.exe"' ] ||
  fail "UninstallString is '$(value UninstallString)'"
SIZE_KB=$(( $(value EstimatedSize) ))
ACTUAL_KB=$(( $(du -sk --apparent-size "$STAGE/velkor-vpn.exe" "$STAGE/WebView2Loader.dll" | awk '{s += $1} END {print s}') ))
[ "$SIZE_KB" -ge "$ACTUAL_KB" ] && [ "$SIZE_KB" -le $(( ACTUAL_KB * 2 )) ] ||
  fail "EstimatedSize $SIZE_KB KiB for $ACTUAL_KB KiB of program"
ok "Add or Remove Programs: $(value DisplayName) $(value DisplayVersion) by $(value Publisher), $SIZE_KB KiB"

# --- the installed client starts ----------------------------------------------
# Wine has no WebView2 runtime. Without a display the client's offer to
# install it cannot be shown and counts as declined: the client logs why (in
# its log file in the user's temporary folder) and ends with status 1.
set +e
env -u DISPLAY timeout 120 "$WINE" 'C:\Program Files\Velkor VPN\velkor-vpn.exe' \
  > "$VELKOR_WINE_ROOT/run.out" 2> "$VELKOR_WINE_ROOT/run.err"
status=$?
set -e
waitwine
CLIENT_LOG=$(find "$C/users" -name velkor-vpn.log -print -quit)
[ -n "$CLIENT_LOG" ] || fail "the installed client wrote no log (status $status): $(tail -3 "$VELKOR_WINE_ROOT/run.err")"
[ "$status" -eq 1 ] || fail "the installed client ended with status $status: $(tr -d '\r' < "$CLIENT_LOG" | tail -3)"
grep -q 'WebView2 Runtime is required' "$CLIENT_LOG" || fail "the client's log does not say why: $(cat "$CLIENT_LOG")"
ok "the installed client ran and ended with status 1: $(tr -d '\r' < "$CLIENT_LOG" | grep 'WebView2 Runtime' | head -1)"

# --- silent uninstall ---------------------------------------------------------
# The user's web-view folder: kept unless the user ticks it, which a silent
# uninstall cannot.
PROFILE=$(ls -d "$C"/users/*/AppData/Roaming | head -1)/velkor-vpn.exe
mkdir -p "$PROFILE"
echo local-storage > "$PROFILE/marker"
"$WINE" 'C:\Program Files\Velkor VPN\Uninstall Velkor VPN.exe' /S || fail "the uninstaller exited with $?"
# It copies itself to the temporary folder and runs from there.
waitwine
waitwine
[ ! -e "$APP" ] || fail "left behind: $(cd "$APP" && find . | tr '\n' ' ')"
[ ! -e "$LINK" ] || fail "the Start-menu shortcut is still there"
if reg query "$UNINST_KEY" >/dev/null; then fail "the Add or Remove Programs entry is still there"; fi
[ -f "$PROFILE/marker" ] || fail "a silent uninstall removed the user's web-view folder"
[ "$(reg query "$SERVICE_KEY" /v InstallerTestMarker | awk '$1 == "InstallerTestMarker" {print $3}')" = kept ] ||
  fail "the core service's registry key was touched"
[ "$(cat "$C/ProgramData/Velkor VPN/app_data.bin")" = sealed ] || fail "the sealed files were touched"
ok "uninstalled: program, shortcut and entry gone; user folder, service key and sealed files kept"
