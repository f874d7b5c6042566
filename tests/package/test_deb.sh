#!/usr/bin/env bash
# The Debian package end to end: build it, lintian, install it with apt
# (dependencies from Debian), check what it installed, run the installed
# client under Xvfb against the provider simulator with demo machine secrets,
# then purge it and check that nothing of it is left in the system folders.
# Needs root (or sudo) for apt; a package installed before is purged first.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
T0=$(date +%s)
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
APT=($SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -q)
SYSTEM_DIRS=(/usr /etc /var/lib /opt)

fail() { printf 'test_deb: FAIL: %s\n' "$*" >&2; exit 1; }
ok() { printf 'test_deb: ok (%3d s): %s\n' $(( $(date +%s) - T0 )) "$*"; }

WORK=$(mktemp -d /tmp/velkor-deb.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# --- build ------------------------------------------------------------------
DEB=$(scripts/package.sh | tail -1)
[ -f "$DEB" ] || fail "scripts/package.sh made no package"
case "$(basename "$DEB")" in
  velkor-vpn_*-*_amd64.deb) ;;
  *) fail "unexpected package name $(basename "$DEB")" ;;
esac
ok "built $(basename "$DEB")"

# --- lintian: no error; warnings are listed --------------------------------
lintian --fail-on error --tag-display-limit 0 "$DEB" > "$WORK/lintian.txt" 2>&1 || {
  cat "$WORK/lintian.txt" >&2; fail "lintian reports errors"; }
if grep -q '^W: ' "$WORK/lintian.txt"; then
  echo "test_deb: lintian warnings:"; grep '^W: ' "$WORK/lintian.txt"
fi
ok "lintian: no error"

# --- control fields ---------------------------------------------------------
field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = velkor-vpn ] || fail "Package: $(field Package)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] && [ -n "$(field Homepage)" ] || fail "Maintainer or Homepage missing"
field Depends | grep -q 'libwebkit2gtk-4.1-0' || fail "Depends lacks the binary's libraries: $(field Depends)"
[ "$(field Description | wc -l)" -gt 3 ] || fail "no long description"

# --- contents: exactly what ships -------------------------------------------
expected=(
  /usr/bin/velkor-vpn
  /usr/share/applications/velkor-vpn.desktop
  /usr/share/metainfo/example.velkor.vpn.metainfo.xml
  /usr/share/man/man1/velkor-vpn.1.gz
  /usr/share/polkit-1/rules.d/50-velkor-vpn.rules
  /usr/share/doc/velkor-vpn/copyright
  /usr/share/doc/velkor-vpn/changelog.Debian.gz
)
sizes=()
for png in resources/icons/velkor-*.png; do
  n=$(basename "$png" .png); n=${n#velkor-}; sizes+=("$n")
  expected+=("/usr/share/icons/hicolor/${n}x${n}/apps/velkor-vpn.png")
done
[ ${#sizes[@]} -gt 0 ] || fail "no icons in resources/icons"
dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ { print substr($6, 2) }' | sort > "$WORK/files"
printf '%s\n' "${expected[@]}" | sort > "$WORK/expected"
# lintian overrides are packaging data, allowed besides the list
grep -v '^/usr/share/lintian/overrides/velkor-vpn$' "$WORK/files" > "$WORK/files.ours" || true
diff -u "$WORK/expected" "$WORK/files.ours" || fail "the package's files differ from the list above"
ok "contents: ${#expected[@]} files, icons ${sizes[*]}"

# --- install with apt (a package installed before is purged first) ---------
if dpkg-query -W -f='${db:Status-Abbrev}' velkor-vpn 2>/dev/null | grep -q '^[a-z][ic]'; then
  echo "test_deb: velkor-vpn was installed before; purging it first"
  "${APT[@]}" purge velkor-vpn > "$WORK/apt-purge-first.log"
fi
find "${SYSTEM_DIRS[@]}" -xdev -iname '*velkor*' 2>/dev/null | sort > "$WORK/before"
"${APT[@]}" install "$DEB" > "$WORK/apt-install.log" 2>&1 || {
  cat "$WORK/apt-install.log" >&2; fail "apt-get install"; }
[ "$(dpkg-query -W -f='${db:Status-Abbrev}' velkor-vpn)" = "ii " ] || fail "not installed after apt-get install"
ok "installed with apt"

# --- the installed files ----------------------------------------------------
[ -x /usr/bin/velkor-vpn ] || fail "/usr/bin/velkor-vpn is not executable"
[ "$(stat -c %U:%a /usr/bin/velkor-vpn)" = root:755 ] || fail "/usr/bin/velkor-vpn: $(stat -c %U:%a /usr/bin/velkor-vpn)"
# The product's endpoints, never the demo build's loopback ones.
account_url=$(sed -n 's/^VELKOR_ACCOUNT_URL:STRING=//p' build/package/CMakeCache.txt)
case "$account_url" in https://*) ;; *) fail "the package build's account service is $account_url" ;; esac
grep -qaF "$account_url" /usr/bin/velkor-vpn || fail "/usr/bin/velkor-vpn does not carry $account_url"
! grep -qaF '127.0.0.1:43790' /usr/bin/velkor-vpn || fail "/usr/bin/velkor-vpn carries the demo endpoints"
command -v getcap >/dev/null && [ -n "$(getcap /usr/bin/velkor-vpn)" ] && fail "the client carries file capabilities"
desktop-file-validate /usr/share/applications/velkor-vpn.desktop || fail "desktop-file-validate"
for kv in Exec=velkor-vpn Icon=velkor-vpn Terminal=false 'Categories=Network;'; do
  grep -qx "$kv" /usr/share/applications/velkor-vpn.desktop || fail "desktop entry lacks $kv"
done
appstreamcli validate --no-net /usr/share/metainfo/example.velkor.vpn.metainfo.xml > "$WORK/appstream.txt" 2>&1 || {
  cat "$WORK/appstream.txt" >&2; fail "appstreamcli validate"; }
# Both carry every shipped language (locales/LINGUAS), Persian as one.
for lang in $(grep -v '^#' locales/LINGUAS); do
  grep -q "^Comment\[$lang\]=" /usr/share/applications/velkor-vpn.desktop || fail "desktop entry lacks Comment[$lang]"
  grep -q "<summary xml:lang=\"$lang\">" /usr/share/metainfo/example.velkor.vpn.metainfo.xml || fail "metainfo lacks summary in $lang"
done
grep -qx 'Comment\[fa\]=اتصال به سرویس Velkor VPN' /usr/share/applications/velkor-vpn.desktop || fail "desktop entry: Persian comment"

for n in "${sizes[@]}"; do
  cmp -s "resources/icons/velkor-$n.png" "/usr/share/icons/hicolor/${n}x${n}/apps/velkor-vpn.png" ||
    fail "icon ${n}x${n} differs from resources/icons"
  [ "$(identify -format '%wx%h' "/usr/share/icons/hicolor/${n}x${n}/apps/velkor-vpn.png")" = "${n}x${n}" ] ||
    fail "icon ${n}x${n} has another size"
done
[ "$(man -w velkor-vpn)" = /usr/share/man/man1/velkor-vpn.1.gz ] || fail "man cannot find velkor-vpn(1)"
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l /usr/share/man/man1/velkor-vpn.1.gz 2>&1 >/dev/null)
[ -z "$man_warnings" ] || fail "man page warnings: $man_warnings"
LC_ALL=C.UTF-8 MANWIDTH=200 man -l /usr/share/man/man1/velkor-vpn.1.gz 2>/dev/null > "$WORK/man.txt"
for word in ServiceToken.sz AppSecret.bin VELKOR_SECRETS_DIR ProgramData XDG_RUNTIME_DIR /etc/velkor-vpn/secrets; do
  grep -q -- "$word" "$WORK/man.txt" || fail "man page does not mention $word"
done
node tests/package/polkit_rule_check.mjs /usr/share/polkit-1/rules.d/50-velkor-vpn.rules velkor.service
ok "installed files: binary, desktop entry, metainfo, icons, manual page, polkit rule"

# --- run the installed client -------------------------------------------------
# The package carries the product's endpoints. The run happens in a network
# namespace of its own, so the client's requests to the provider's hosts fail
# at once instead of leaving the machine, while the simulator plays the core
# service on the product's fixed loopback address. The page has started when
# its first settings save has sealed app_data.bin; the simulator unsealing that
# file with the demo key shows the client used the demo machine secrets, and
# the stop the client's shutdown hook sends carries the service token.
# The simulator of the default build when there is one, else one built beside
# the package (that tree has the libraries it needs already).
SIM=build/default/tools/provider-sim/velkor-provider-sim
if [ ! -x "$SIM" ]; then
  SIM=build/package/tools/provider-sim/velkor-provider-sim
  cmake --build build/package -j"${JOBS:-2}" --target velkor-provider-sim > "$WORK/sim-build.log" ||
    { cat "$WORK/sim-build.log" >&2; fail "building the provider simulator"; }
fi
mkdir -p "$WORK/secrets" "$WORK/programdata" "$WORK/appdata" "$WORK/run" "$WORK/home"
chmod 700 "$WORK/secrets" "$WORK/run"
head -c 32 /dev/urandom > "$WORK/secrets/AppSecret.bin"
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$WORK/secrets/ServiceToken.sz"
chmod 600 "$WORK/secrets/"*

cat > "$WORK/run.sh" <<'INNER'
#!/usr/bin/env bash
set -euo pipefail
WORK=$1 SIM=$2
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT
ProgramData="$WORK/programdata" "$SIM" --secrets-dir "$WORK/secrets" --core-port 43789 \
  > "$WORK/sim.out" 2> "$WORK/sim.log" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/sim.out" ] && break; sleep 0.1; done
grep -q '^VELKOR_PROVIDER_SIM ' "$WORK/sim.out" || { echo "the simulator did not start" >&2; exit 1; }
exec 3> "$WORK/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp > "$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$WORK/displayfd" ] && break; sleep 0.1; done
[ -s "$WORK/displayfd" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -1 "$WORK/displayfd")"
VELKOR_SECRETS_DIR="$WORK/secrets" ProgramData="$WORK/programdata" AppData="$WORK/appdata" \
  XDG_RUNTIME_DIR="$WORK/run" HOME="$WORK/home" /usr/bin/velkor-vpn 2> "$WORK/client.log" &
APP=$!
T=$(date +%s.%N)
for _ in $(seq 600); do
  [ -f "$WORK/programdata/Velkor VPN/app_data.bin" ] && break
  kill -0 $APP 2>/dev/null || { echo "the client ended early" >&2; exit 1; }
  sleep 0.1
done
[ -f "$WORK/programdata/Velkor VPN/app_data.bin" ] || { echo "the page did not start within 60 s" >&2; exit 1; }
echo "page started after $(awk -v a="$T" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
token=$(cat "$WORK/secrets/ServiceToken.sz")
curl -sS -f -o /dev/null --data "" -H "X-Auth-Token: $token" http://127.0.0.1:43789/start
kill -TERM $APP
status=0; wait $APP || status=$?
echo "client exit status $status"
exit $status
INNER
chmod +x "$WORK/run.sh"
unshare -nm sh -c 'ip link set lo up && mkdir -p /tmp/.X11-unix &&
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && NO_AT_BRIDGE=1 exec dbus-run-session -- "$@"' \
  sh "$WORK/run.sh" "$WORK" "$ROOT/$SIM" > "$WORK/run.log" 2>&1 || {
  cat "$WORK/run.log" "$WORK/client.log" "$WORK/sim.log" >&2; fail "running the installed client"; }
grep -q 'provider-sim: start with protocol=' "$WORK/sim.log" ||
  { cat "$WORK/sim.log" >&2; fail "the simulator could not unseal the client's app_data.bin with the demo key"; }
grep -q 'provider-sim: tunnel stopped' "$WORK/sim.log" ||
  { cat "$WORK/client.log" "$WORK/sim.log" >&2; fail "the client's shutdown did not stop the core with the service token"; }
! grep -q CRITICAL "$WORK/client.log" || { cat "$WORK/client.log" >&2; fail "the client logged a critical error"; }
ok "the installed client ran: $(grep -h 'page started' "$WORK/run.log"), sealed with the demo key, stopped the core at its end"

# --- purge: nothing of ours is left ------------------------------------------
"${APT[@]}" purge velkor-vpn > "$WORK/apt-purge.log" 2>&1 || { cat "$WORK/apt-purge.log" >&2; fail "apt-get purge"; }
state=$(dpkg-query -W -f='${db:Status-Abbrev}' velkor-vpn 2>/dev/null || true)
case "$state" in ''|un*) ;; *) fail "dpkg still has velkor-vpn after the purge: $state" ;; esac
left=()
for f in "${expected[@]}" /usr/share/doc/velkor-vpn; do [ -e "$f" ] && left+=("$f"); done
[ ${#left[@]} -eq 0 ] || fail "left after the purge: ${left[*]}"
find "${SYSTEM_DIRS[@]}" -xdev -iname '*velkor*' 2>/dev/null | sort > "$WORK/after"
diff -u "$WORK/before" "$WORK/after" || fail "the system folders differ from before the install"
ok "purged; nothing of the package is left in ${SYSTEM_DIRS[*]}"
echo "test_deb: passed in $(( $(date +%s) - T0 )) s"
