#!/usr/bin/env bash
# Runs a window test program in a network namespace of its own (its fake core
# service takes the product's fixed port; no request can leave loopback), with
# X sockets of its own (other X servers on this machine cannot collide with
# ours) and inside dbus-run-session (a private session bus for the tray).
# Exit status 77 (skipped) where namespaces are not allowed.
set -u
if ! unshare -nm true 2>/dev/null; then
  echo "network namespaces are not available here" >&2
  exit 77
fi
export VELKOR_SANDBOXED=1
exec unshare -nm sh -c 'ip link set lo up && mkdir -p /tmp/.X11-unix &&
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec dbus-run-session -- "$@"' sh "$@"
