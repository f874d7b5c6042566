#!/usr/bin/env bash
# Builds the client and runs it against the local provider simulator with a
# demo account. With a display the window stays until you quit it from the
# tray (or Ctrl-C); without one it runs under Xvfb + openbox, saves a
# screenshot once the page has loaded, prints its path and quits the client.
#
#   scripts/run.sh            # build, start the simulator and the client
#   RUN_HEADLESS=1 scripts/run.sh   # force the headless screenshot mode
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-2}

log() { printf 'run.sh: %s\n' "$*" >&2; }

scripts/bootstrap.sh
if [ -f frontend/package.json ]; then
  (cd frontend && npm run build --silent)
fi
cmake --preset default >/dev/null
SIM_TARGET=""
if [ -f tools/provider-sim/CMakeLists.txt ]; then SIM_TARGET=velkor-provider-sim; fi
cmake --build build/default -j"$JOBS" --target velkor-vpn ${SIM_TARGET}

WORK=$(mktemp -d /tmp/velkor-run.XXXXXX)
PIDS=()
cleanup() {
  for ((i=${#PIDS[@]}-1; i>=0; i--)); do kill "${PIDS[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Machine secrets as the core service's installation leaves them.
mkdir -p "$WORK/secrets" "$WORK/programdata" "$WORK/appdata" "$WORK/run"
chmod 700 "$WORK/secrets" "$WORK/run"
head -c 32 /dev/urandom > "$WORK/secrets/AppSecret.bin"
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$WORK/secrets/ServiceToken.sz"
chmod 600 "$WORK/secrets/"*

DEMO_USER=${DEMO_USER:-demo}
DEMO_PASSWORD=${DEMO_PASSWORD:-$(head -c 9 /dev/urandom | base64 | tr -d '/+=')}

# The provider simulator: account service, core service and IP services on
# loopback. Its README documents the flags and the line it prints first.
ACCOUNT_URL=http://127.0.0.1:9/api SITE_URL=http://127.0.0.1:9 CORE_URL=http://127.0.0.1:9
IP1=http://127.0.0.1:9/ip1 IP2=http://127.0.0.1:9/ip2 IP3=http://127.0.0.1:9/ip3
SIM=$(find build/default/tools/provider-sim -maxdepth 1 -type f -name 'velkor-provider-sim' 2>/dev/null | head -1 || true)
if [ -n "$SIM" ]; then
  "$SIM" --secrets-dir "$WORK/secrets" --user "$DEMO_USER" --password "$DEMO_PASSWORD" \
    > "$WORK/sim.out" 2> "$WORK/sim.log" &
  PIDS+=($!)
  for _ in $(seq 100); do [ -s "$WORK/sim.out" ] && break; sleep 0.1; done
  line=$(head -1 "$WORK/sim.out")
  # key=value pairs: account=, site=, ip=<three, comma-separated>, core=
  for kv in $line; do
    case "$kv" in
      account=*) ACCOUNT_URL=${kv#account=} ;;
      site=*) SITE_URL=${kv#site=} ;;
      core=*) CORE_URL=${kv#core=} ;;
      ip=*) IFS=, read -r IP1 IP2 IP3 <<< "${kv#ip=}" ;;
    esac
  done
  log "provider simulator: $line"
  echo "Demo account: user name '$DEMO_USER', password '$DEMO_PASSWORD'"
else
  log "tools/provider-sim is not built here: the client runs against nothing (sign-in will fail)"
fi

# A demo build: the simulator's addresses are the build-time settings.
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_DEMO=ON \
  -DVELKOR_ACCOUNT_URL="$ACCOUNT_URL" -DVELKOR_SITE_URL="$SITE_URL" -DVELKOR_CORE_URL="$CORE_URL" \
  -DVELKOR_IP_URL_1="$IP1" -DVELKOR_IP_URL_2="$IP2" -DVELKOR_IP_URL_3="$IP3" >/dev/null
cmake --build build/demo -j"$JOBS" --target velkor-vpn

export VELKOR_SECRETS_DIR="$WORK/secrets" ProgramData="$WORK/programdata" AppData="$WORK/appdata"
export XDG_RUNTIME_DIR="$WORK/run"
CLIENT="$ROOT/build/demo/velkor-vpn"

if [ -n "${DISPLAY:-}" ] && [ -z "${RUN_HEADLESS:-}" ]; then
  log "client log: $WORK/client.log (quit from the tray's Exit or with Ctrl-C)"
  "$CLIENT" 2> >(tee "$WORK/client.log" >&2)
  exit $?
fi

# Headless: X server, window manager and a session bus of our own.
cat > "$WORK/headless.sh" <<'INNER'
#!/usr/bin/env bash
set -euo pipefail
WORK=$1 CLIENT=$2
exec 3> "$WORK/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp > "$WORK/xvfb.log" 2>&1 &
XVFB=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$WORK/displayfd" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$WORK/displayfd")"
openbox > "$WORK/openbox.log" 2>&1 &
WM=$!
sleep 0.5
"$CLIENT" 2> "$WORK/client.log" &
APP=$!
# The page has loaded once the window is mapped and the page's first call
# (the start-up check) has been answered; give it a moment to paint.
for _ in $(seq 200); do
  xdotool search --onlyvisible --name '^Velkor VPN$' > /dev/null 2>&1 && break
  kill -0 $APP 2>/dev/null || break
  sleep 0.1
done
sleep 4
import -window root "$WORK/screenshot.png"
echo "Screenshot: $WORK/screenshot.png"
kill -TERM $APP          # the session ends: tray exit hook, window closed, core stopped
status=0; wait $APP || status=$?
echo "Client exit status: $status"
kill $WM $XVFB 2>/dev/null || true
wait 2>/dev/null || true
exit $status
INNER
chmod +x "$WORK/headless.sh"
dbus-run-session -- "$WORK/headless.sh" "$WORK" "$CLIENT" 2>> "$WORK/dbus.log"
