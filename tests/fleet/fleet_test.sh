#!/usr/bin/env bash
# A small fleet against the development backend and a real mosquitto: 20 simulated players
# activate, fetch and connect; the broker is stopped for 5 s in the middle; every player must be
# back and answer the last command within 2 s (talvo-fleet's exit status says so).
#   fleet_test.sh <build dir> [talvo-fleet options over the defaults]
set -euo pipefail
build=$(cd "$1" && pwd)
shift
cd "$(dirname "$0")/../.."
. scripts/lib.sh
run=$(mktemp -d /tmp/talvo-fleet-test.XXXXXX)
trap 'talvo_stop_demo_servers; rm -rf "$run"' EXIT
# The demo content and the backend's record go to the temporary folder ($PWD-relative for lib.sh).
rel=$(realpath --relative-to="$PWD" "$run")
TALVO_BACKEND_THREADS=128 talvo_start_demo_servers "$rel" "$build" >"$run/servers.log" 2>&1
talvo_write_demo_config "$run/config.json" "$run/unused"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
status=0
"$build/tools/fleet/talvo-fleet" --config "$run/config.json" --broker "$TALVO_BROKER_COMMAND" \
  --root "$run/players" --players 20 --ramp 10 --seconds 80 --jitter 20 \
  --commands-per-second 0.25 --fault broker-restart@40:5 "$@" | tee "$run/fleet.log" || status=$?
grep -q "every player connected again" "$run/fleet.log" || {
  echo "FAIL: not every player came back after the broker restart"
  status=1
}
exit $status
