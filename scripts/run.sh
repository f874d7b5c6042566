#!/usr/bin/env bash
# Builds the client and runs it against the local provider simulator with a
# demo account. With a display the window stays until you quit it from the
# tray (or Ctrl-C); without one it runs under Xvfb + openbox, saves a
# screenshot once the page has loaded, prints its path and quits the client.
#
#   scripts/run.sh            # build, start the simulator and the client
#   RUN_HEADLESS=1 scripts/run.sh   # force the headless screenshot mode
#   DEMO_LOCATIONS=600 scripts/run.sh   # the demo account lists 600 locations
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
cmake --build build/default -j"$JOBS" --target velkor-provider-sim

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
# The demo account goes to the simulator in a private file, never on a
# command line (which every local user can read).
json_text() { printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')"; }
(umask 077
 printf '{"users": [{"username": %s, "password": %s}]}\n' "$(json_text "$DEMO_USER")" \
   "$(json_text "$DEMO_PASSWORD")" > "$WORK/sim-users.json"
 printf '%s' "$DEMO_PASSWORD" > "$WORK/demo-password")

export VELKOR_SECRETS_DIR="$WORK/secrets" ProgramData="$WORK/programdata" AppData="$WORK/appdata"
export XDG_RUNTIME_DIR="$WORK/run"

# The provider simulator: account service, IP services and core service on
# the loopback ports the demo build points at (tools/provider-sim/README.md).
SIM=build/default/tools/provider-sim/velkor-provider-sim
SIM_ARGS=()
if [ -n "${DEMO_LOCATIONS:-}" ]; then SIM_ARGS+=(--locations "$DEMO_LOCATIONS"); fi
"$SIM" --secrets-dir "$WORK/secrets" --config "$WORK/sim-users.json" "${SIM_ARGS[@]}" \
  --account-port 43790 --ip-port 43791 --core-port 43789 > "$WORK/sim.out" 2> "$WORK/sim.log" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/sim.out" ] && break; sleep 0.1; done
if ! grep -q '^VELKOR_PROVIDER_SIM ' "$WORK/sim.out"; then
  log "the provider simulator did not start (ports 43789-43791 busy?):"
  cat "$WORK/sim.log" >&2
  exit 1
fi
log "provider simulator: $(head -1 "$WORK/sim.out") (log: $WORK/sim.log)"
echo "Demo account: user name '$DEMO_USER', password '$DEMO_PASSWORD'"

# A demo build: its build-time endpoints are the simulator's fixed ports.
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_DEMO=ON >/dev/null
cmake --build build/demo -j"$JOBS" --target velkor-vpn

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
WORK=$1 CLIENT=$2 DEMO_USER=$3
exec 3> "$WORK/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp > "$WORK/xvfb.log" 2>&1 &
XVFB=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$WORK/displayfd" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$WORK/displayfd")"
openbox > "$WORK/openbox.log" 2>&1 &
WM=$!
# openbox manages the screen once _NET_SUPPORTED lists _NET_ACTIVE_WINDOW.
for _ in $(seq 300); do
  xprop -root -notype _NET_SUPPORTED 2>/dev/null | grep -qw _NET_ACTIVE_WINDOW && break
  kill -0 $WM 2>/dev/null || { echo "openbox ended; see $WORK/openbox.log" >&2; exit 1; }
  sleep 0.1
done
"$CLIENT" 2> "$WORK/client.log" &
APP=$!
# The page runs once its start-up has saved the settings (app_data.bin
# appears); the start-up check and the fade-in follow within a moment.
for _ in $(seq 300); do
  [ -f "$ProgramData/Velkor VPN/app_data.bin" ] && break
  kill -0 $APP 2>/dev/null || { echo "the client ended early; see $WORK/client.log" >&2; exit 1; }
  sleep 0.1
done
sleep 3
import -window root "$WORK/screenshot.png"
echo "Screenshot: $WORK/screenshot.png"
# Sign in with the demo account as a user would, and look again.
if [ -n "${DEMO_SIGN_IN:-1}" ] && [ "${DEMO_SIGN_IN:-1}" != 0 ]; then
  eval "$(xdotool search --onlyvisible --name '^Velkor VPN$' getwindowgeometry --shell 2>/dev/null | grep -E '^(X|Y)=')"
  if [ -n "${X:-}" ]; then
    xdotool mousemove $((X + 720)) $((Y + 248)) click 1 type --delay 20 "$DEMO_USER"
    xdotool mousemove $((X + 720)) $((Y + 333)) click 1 type --delay 20 --file "$WORK/demo-password"
    xdotool key Return
    sleep 5
    import -window root "$WORK/screenshot-signed-in.png"
    echo "Screenshot after signing in: $WORK/screenshot-signed-in.png"
  fi
fi
kill -TERM $APP          # the session ends: tray exit hook, window closed, core stopped
status=0; wait $APP || status=$?
echo "Client exit status: $status"
kill $WM $XVFB 2>/dev/null || true
wait 2>/dev/null || true
exit $status
INNER
chmod +x "$WORK/headless.sh"
NO_AT_BRIDGE=1 dbus-run-session -- "$WORK/headless.sh" "$WORK" "$CLIENT" "$DEMO_USER" 2>> "$WORK/dbus.log"
