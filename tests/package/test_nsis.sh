#!/usr/bin/env bash
# The Windows installer end to end under Wine, in a fresh prefix: a silent
# install puts every file, the Start-menu shortcut and the Add or Remove
# Programs entry in place; a folder outside Program Files is refused; the
# installed client starts (and, without the WebView2 runtime, ends with
# status 1 and the reason logged); while it runs, neither an upgrade nor an
# uninstall touches anything; the user-data removal leaves a planted link and
# what it points at alone; a silent uninstall leaves nothing of ours behind,
# except what it must keep: the user's web-view folder, the core service's
# registry values and sealed files; an upgrade goes to the folder of the first
# install; no run unpacks a plug-in.
#   test_nsis.sh [installer.exe]   (default: build it with packaging/windows/build_installer.sh)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
T0=$(date +%s)
fail() { printf 'test_nsis: FAIL: %s\n' "$*" >&2; exit 1; }
ok() { printf 'test_nsis: ok (%3d s): %s\n' $(( $(date +%s) - T0 )) "$*"; }

SETUP=${1:-}
SIGNING=
if [ -z "$SETUP" ]; then
  # Signed with a throwaway certificate made here, under a throwaway CA: the
  # client, the uninstaller and the installer each carry a signature that
  # verifies against that CA.
  SIGNING=$(mktemp -d)
  trap 'rm -rf "$SIGNING"' EXIT
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velkor test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    -keyout "$SIGNING/ca.key" -out "$SIGNING/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=Velkor test signer" \
    -keyout "$SIGNING/signer.key" -out "$SIGNING/signer.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > "$SIGNING/ext"
  openssl x509 -req -in "$SIGNING/signer.csr" -CA "$SIGNING/ca.pem" -CAkey "$SIGNING/ca.key" -CAcreateserial \
    -days 2 -extfile "$SIGNING/ext" -out "$SIGNING/signer.pem" 2>/dev/null
  SETUP=$(VELKOR_SIGN_CERT="$SIGNING/signer.pem" VELKOR_SIGN_KEY="$SIGNING/signer.key" \
    packaging/windows/build_installer.sh | tail -1)
fi
verify_signed() {
  [ -z "$SIGNING" ] && return 0
  for f in "$@"; do
    osslsigncode verify -CAfile "$SIGNING/ca.pem" -in "$f" >"$SIGNING/verify.out" 2>&1 ||
      fail "$(basename "$f") carries no valid signature: $(tail -3 "$SIGNING/verify.out")"
  done
}
verify_signed "$SETUP"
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
cleanup() {
  kill ${WATCH:-} ${CLIENT:-} ${XVFB:-} 2>/dev/null || true
  server -k >/dev/null 2>&1 || true
  rm -rf "$VELKOR_WINE_ROOT" ${SIGNING:+"$SIGNING"}
}
trap cleanup EXIT
# No lasting wine server here: waiting for the server's end is waiting for
# every program in the prefix, the uninstaller's second self included.
waitwine() { server -w; }
C=$WINEPREFIX/drive_c
APP="$C/Program Files/Velkor VPN"
LINK="$C/ProgramData/Microsoft/Windows/Start Menu/Programs/Velkor VPN.lnk"
UNINST_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velkor VPN'
SERVICE_KEY='HKLM\SOFTWARE\Velkor VPN'
# A query Wine could not run says why on stderr and is tried once more (seen
# once: a query in a command substitution ended the script without a word);
# a second failure fails the test.
reg() {
  local out err rc try
  for try in 1 2; do
    err=$(mktemp)
    out=$("$WINE" reg "$@" /reg:64 2>"$err") && rc=0 || rc=$?
    # "Unable to find" is an answer (a key or value that is not there); Wine's
    # reg prints it on stdout.
    if [ "$rc" -eq 0 ] || [ "$1" != query ] || grep -q 'Unable to find' "$err" - <<< "$out"; then rm -f "$err"; break; fi
    printf 'test_nsis: reg %s failed (try %d, status %d): %s\n' "$*" "$try" "$rc" "$(tr -d '\r' < "$err" | tail -3)" >&2
    rm -f "$err"
  done
  printf '%s\n' "$out" | tr -d '\r'
  return "$rc"
}
value() { reg query "$UNINST_KEY" /v "$1" | awk -v n="$1" '$1 == n { $1 = ""; $2 = ""; sub(/^  /, ""); print }'; }

# The installer's rule for its folder, case by case.
RULE_TEST=$VELKOR_WINE_ROOT/install_dir_test.exe
mkdir -p "$VELKOR_WINE_ROOT"
makensis -V1 -DRESULT='C:\install_dir_test.txt' -DOUTFILE="$RULE_TEST" "$ROOT/tests/package/install_dir_test.nsi"
"$WINE" "$RULE_TEST" || fail "the folder rule's test exited with $?"
waitwine
RULE_RESULT=$(tr -d '\r' < "$C/install_dir_test.txt")
! grep -v '^ok ' <<< "$RULE_RESULT" || fail "the folder rule"
ok "the folder rule: $(grep -c '^ok ' <<< "$RULE_RESULT") cases"

# Every folder made in the temporary folders from here on: a plug-in is
# unpacked into one named ns*.tmp.
USER_TEMP=$(winepath -u "$("$WINE" cmd /c echo %TEMP% | tr -d '\r')" 2>/dev/null)
mkdir -p "$USER_TEMP" "$C/windows/temp"
TEMPS=("$USER_TEMP" "$C/windows/temp")
python3 -u tests/package/watch_new_folders.py "${TEMPS[@]}" > "$VELKOR_WINE_ROOT/new-folders" 2> "$VELKOR_WINE_ROOT/watch.err" &
WATCH=$!
for _ in $(seq 50); do grep -q watching "$VELKOR_WINE_ROOT/watch.err" && break; sleep 0.1; done
grep -q watching "$VELKOR_WINE_ROOT/watch.err" || fail "the folder watch did not start: $(cat "$VELKOR_WINE_ROOT/watch.err")"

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
verify_signed "$APP/velkor-vpn.exe" "$APP/Uninstall Velkor VPN.exe"
[ -z "$SIGNING" ] || ok "the installer, the client and the uninstaller are signed"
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

# --- a folder outside Program Files -------------------------------------------
# /D= must come last and unquoted, which only a command line written out
# keeps (Wine quotes an argument with a space).
install_into() {
  printf '@"%s" /S /D=%s\r\n@exit /b %%ERRORLEVEL%%\r\n' "$(winepath -w "$SETUP" 2>/dev/null || echo "Z:$SETUP")" "$1" \
    > "$C/install_into.cmd"
  "$WINE" cmd /c 'C:\install_into.cmd'
}
set +e
install_into 'C:\Velkor VPN'
status=$?
set -e
waitwine
[ "$status" -eq 2 ] || fail "an install into C:\Velkor VPN ended with status $status"
[ ! -e "$C/Velkor VPN" ] || fail "an install into C:\Velkor VPN made the folder"
ok "an install outside Program Files is refused with status 2"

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

# --- while the client runs -----------------------------------------------------
# On a display of its own the client offers the missing runtime and waits for
# an answer nobody gives: it runs, holding its program file, until killed.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$VELKOR_WINE_ROOT/display" 2>/dev/null &
XVFB=$!
for _ in $(seq 50); do [ -s "$VELKOR_WINE_ROOT/display" ] && break; sleep 0.1; done
[ -s "$VELKOR_WINE_ROOT/display" ] || fail "Xvfb did not start"
LOG_LINES=$(wc -l < "$CLIENT_LOG")
DISPLAY=:$(cat "$VELKOR_WINE_ROOT/display") "$WINE" 'C:\Program Files\Velkor VPN\velkor-vpn.exe' > /dev/null 2>&1 &
CLIENT=$!
# Up to the offer: its log line says the runtime is missing.
for _ in $(seq 150); do
  tail -n +"$((LOG_LINES + 1))" "$CLIENT_LOG" | grep -q 'WebView2 runtime not usable' && break
  sleep 0.2
done
sleep 1
pgrep -f 'Velkor VPN.velkor-vpn\.exe' >/dev/null ||
  fail "the client did not keep running: $(tail -n +"$((LOG_LINES + 1))" "$CLIENT_LOG" | tr -d '\r')"
set +e
"$WINE" "$(winepath -w "$SETUP" 2>/dev/null || echo "Z:$SETUP")" /S
status=$?
set -e
[ "$status" -eq 2 ] || fail "an upgrade while the client runs ended with status $status"
# The uninstaller's copy of itself in the temporary folder does the work;
# waited for by its own end, as the client keeps the server up.
"$WINE" 'C:\Program Files\Velkor VPN\Uninstall Velkor VPN.exe' /S || fail "the uninstaller exited with $?"
for _ in $(seq 100); do pgrep -f 'Un_.\.exe|Au_\.exe' >/dev/null || break; sleep 0.2; done
for f in velkor-vpn.exe WebView2Loader.dll "Uninstall Velkor VPN.exe" licences/Velkor-VPN.txt; do
  [ -e "$APP/$f" ] || fail "an uninstall while the client runs removed $f"
done
reg query "$UNINST_KEY" >/dev/null || fail "an uninstall while the client runs removed the Add or Remove Programs entry"
ok "while the client runs: the upgrade ends with status 2, the uninstall leaves every file and the entry"
kill "$CLIENT" 2>/dev/null || true
server -k >/dev/null 2>&1 || true
kill "$XVFB" 2>/dev/null || true

# --- started by the installer, as the signed-in user ------------------------------
# The desktop's shell starts the client (its log shows a new start), not the
# installer's elevated process.
LOG_LINES=$(wc -l < "$CLIENT_LOG")
"$WINE" 'C:\Program Files\Velkor VPN\velkor-vpn.exe' --start-as-user || fail "--start-as-user ended with status $?"
waitwine
tail -n +"$((LOG_LINES + 1))" "$CLIENT_LOG" | grep -q 'WebView2 runtime not usable' ||
  fail "--start-as-user started no client: $(tail -n +"$((LOG_LINES + 1))" "$CLIENT_LOG" | tr -d '\r')"
ok "--start-as-user started the client through the desktop's shell"

# --- the user's web-view folder with a planted link ------------------------------
# What the uninstaller's optional part runs, elevated: everything but the
# link goes; the link and what it points at stay.
PROFILE=$(ls -d "$C"/users/*/AppData/Roaming | head -1)/velkor-vpn.exe
OUTSIDE=$VELKOR_WINE_ROOT/outside
mkdir -p "$PROFILE/EBWebView/Default" "$OUTSIDE"
echo kept > "$OUTSIDE/marker"
echo state > "$PROFILE/EBWebView/Default/Local State"
chmod a-w "$PROFILE/EBWebView/Default/Local State"
ln -s "$OUTSIDE" "$PROFILE/EBWebView/link"
set +e
"$WINE" 'C:\Program Files\Velkor VPN\velkor-vpn.exe' --remove-user-data
status=$?
set -e
waitwine
[ "$(cat "$OUTSIDE/marker" 2>/dev/null)" = kept ] || fail "removing the user's data removed what a planted link points at"
[ ! -e "$PROFILE/EBWebView/Default" ] || fail "removing the user's data left $(cd "$PROFILE" && find . | tr '\n' ' ')"
[ -L "$PROFILE/EBWebView/link" ] || fail "removing the user's data removed the planted link"
[ "$status" -eq 1 ] || fail "removing the user's data with a link left in place ended with status $status"
rm "$PROFILE/EBWebView/link"
"$WINE" 'C:\Program Files\Velkor VPN\velkor-vpn.exe' --remove-user-data || fail "removing the user's data ended with status $?"
waitwine
[ ! -e "$PROFILE" ] || fail "removing the user's data left $PROFILE"
ok "the user's data removed, a planted link and what it points at left alone"

# --- silent uninstall ---------------------------------------------------------
# The user's web-view folder: kept unless the user ticks it, which a silent
# uninstall cannot.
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

# --- an upgrade goes where the first install went --------------------------------
CUSTOM="$C/Program Files/Velkor Custom"
install_into 'C:\Program Files\Velkor Custom' ||
  fail "the install into a folder of the user's ended with $?"
waitwine
cmp -s "$STAGE/velkor-vpn.exe" "$CUSTOM/velkor-vpn.exe" || fail "no client in the user's folder"
"$WINE" "$(winepath -w "$SETUP" 2>/dev/null || echo "Z:$SETUP")" /S || fail "the upgrade exited with $?"
waitwine
[ ! -e "$APP" ] || fail "the upgrade went to the default folder, not the first install's"
[ "$(value InstallLocation)" = 'C:\Program Files\Velkor Custom' ] || fail "InstallLocation is '$(value InstallLocation)'"
"$WINE" 'C:\Program Files\Velkor Custom\Uninstall Velkor VPN.exe' /S || fail "the uninstaller exited with $?"
waitwine
waitwine
[ ! -e "$CUSTOM" ] || fail "left behind in the user's folder: $(cd "$CUSTOM" && find . | tr '\n' ' ')"
if reg query "$UNINST_KEY" >/dev/null; then fail "the entry of the upgraded install is still there"; fi
ok "an install into a folder of the user's, its upgrade there, its uninstall"

# --- no plug-in was unpacked ------------------------------------------------------
kill "$WATCH" 2>/dev/null || true
wait "$WATCH" 2>/dev/null || true
if grep -E '^ns[^/]*\.tmp$' "$VELKOR_WINE_ROOT/new-folders"; then fail "a run unpacked plug-ins into a temporary folder"; fi
ok "no plug-in folder in any run (folders made in the temporary folders: $(sort -u "$VELKOR_WINE_ROOT/new-folders" | tr '\n' ' '))"
