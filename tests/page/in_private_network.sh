#!/usr/bin/env bash
# Runs a command in a private network namespace of its own (with only the
# loopback device, up), so a test can listen on fixed ports such as 80
# without meeting anything else on this machine. Exits 77 (skipped) when the
# system gives no namespace.
set -u
if ! unshare -rn true 2>/dev/null; then
  echo "SKIPPED: no private network namespace (unshare -rn) on this system"
  exit 77
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
