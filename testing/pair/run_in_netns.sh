#!/bin/sh
# Runs a command in a network namespace made here, with 10.77.0.1 (the LAN
# address) and 198.51.100.7 (a public source) on its loopback device, and the
# rest of 10.77.0.0/24 local too, for other devices on the LAN. No packet
# leaves the namespace. Fails with the reason when namespaces are refused.
set -eu
if [ "$(id -u)" = 0 ]; then flag=-n; else flag=-rn; fi
inner='ip link set lo up && ip addr add 10.77.0.1/32 dev lo && ip addr add 198.51.100.7/32 dev lo && ip route add local 10.77.0.0/24 dev lo && exec "$@"'
if ! unshare $flag true 2>/dev/null; then
  echo "FAIL: network namespaces are refused here (unshare $flag)" >&2
  exit 1
fi
exec unshare $flag sh -c "$inner" sh "$@"
