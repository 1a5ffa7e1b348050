#!/bin/bash
# The kiosk as an operator meets it, under the real service manager: the package installed in a
# Debian 12 container whose PID 1 is systemd 252, against the development backend on this machine.
#
#   kiosk_systemd_test.sh BINARY_DIR DEVBACKEND SOURCE_DIR
#
# Only what a screen-less container cannot have is changed, by a drop-in: no console (tty1), and
# cage on its headless backend. Checked: the kiosk comes up and tells systemd it is ready; its
# watchdog pings keep it up (TALVO_KIOSK_STEADY_SECONDS, default 180) and a hung player is
# restarted; an update offered by the backend is downloaded, installed and kept, a broken one
# rolled back; downgrades are refused by the player and by the installer; the installer refuses a
# pipe in its queue; a crash loop never stops the kiosk but pauses longer and longer, and the
# kiosk comes back once the cause is gone; stopping leaves no process behind.
# Needs root, systemd-nspawn and debootstrap (exit 77 without them).
set -euo pipefail

bin=$(realpath "$1")
devbackend=$(realpath "$2")
source_dir=$(realpath "$3")
steady=${TALVO_KIOSK_STEADY_SECONDS:-180}
readonly SKIP=77

say() { echo "kiosk_test: $*"; }
fail() {
  echo "FAIL: $*" >&2
  if [ -n "${CT_LEADER:-}" ]; then
    echo "---- journal of the kiosk (last 60 lines)" >&2
    in_ct journalctl -q --no-pager -n 60 -u talvo-player.service -u talvo-player-update.service \
      >&2 2>/dev/null || true
  fi
  exit 1
}
if [ "$(id -u)" != 0 ]; then
  say "SKIPPED: a container needs root (CI runs as root)"
  exit $SKIP
fi
for tool in systemd-nspawn debootstrap nsenter; do
  command -v "$tool" >/dev/null || {
    say "SKIPPED: $tool is missing (scripts/setup installs it)"
    exit $SKIP
  }
done

# shellcheck source=systemd_container.sh
. "$source_dir/tests/package/systemd_container.sh"

deb=$(find "$bin/packages" -maxdepth 1 -name 'talvo-player_*.deb' -print 2>/dev/null | sort | tail -n 1)
[ -n "$deb" ] || fail "no package in $bin/packages: the package build step did not run"
base=$(dpkg-deb -f "$deb" Version)

work=$(mktemp -d /tmp/talvo-kiosk.XXXXXX)
chmod 0755 "$work"
backend_pid=""
cleanup() {
  ct_cleanup
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ct_prepare_base "$source_dir"
ct_add_package_depends "$deb"

# ---- the packages and the backend ------------------------------------------------------------

# Rebuilds the package $1 as version $2 into $3; with a 4th argument "broken" its player is
# replaced by a program that exits at once, with "legacy" it is the package as 0.1.0 shipped it
# (with the PAM service file of the kiosk's old login session).
repack() {
  local from=$1 version=$2 to=$3 kind=${4:-} tree
  tree=$(mktemp -d)
  dpkg-deb -R "$from" "$tree"
  sed -i "s/^Version: .*/Version: $version/" "$tree/DEBIAN/control"
  if [ "$kind" = legacy ]; then
    mkdir -p "$tree/etc/pam.d"
    printf 'session  required pam_unix.so\n' >"$tree/etc/pam.d/talvo-player"
    echo /etc/pam.d/talvo-player >>"$tree/DEBIAN/conffiles"
    sed -i '/dpkg-maintscript-helper/d' "$tree/DEBIAN/preinst" "$tree/DEBIAN/postinst" \
      "$tree/DEBIAN/postrm"
    (cd "$tree" && md5sum etc/pam.d/talvo-player >>DEBIAN/md5sums)
  elif [ "$kind" = broken ]; then
    printf '#!/bin/sh\necho "talvo-player: this build is broken" >&2\nexit 1\n' \
      >"$tree/usr/bin/talvo-player"
    (cd "$tree" && sed -i "s|^[0-9a-f]*  usr/bin/talvo-player\$|$(md5sum usr/bin/talvo-player)|" \
      DEBIAN/md5sums)
  fi
  dpkg-deb -Zgzip -z1 --root-owner-group -b "$tree" "$to" >/dev/null
  rm -rf "$tree"
}

"$source_dir/tools/devbackend/make-demo-content" --only tls,keys "$work/demo" >/dev/null
key="$work/demo/keys/update-signing.key"
files="$work/files"
mkdir -p "$files"
# Newer versions (the player in them stays the one built, which reports $base), and an older one.
good="${base}+1"
broken="${base}+2"
old="0.0.1"
dpkg --compare-versions "$old" lt "$base" || fail "$base is not newer than $old"
repack "$deb" "$good" "$files/good.deb"
repack "$deb" "$broken" "$files/broken.deb" broken
repack "$deb" "$old" "$files/old.deb"
repack "$deb" 0.1.0 "$work/legacy.deb" legacy
for package in good broken old; do
  openssl pkeyutl -sign -inkey "$key" -rawin -in "$files/$package.deb" -out "$files/$package.deb.sig"
done
chmod -R a+rX "$work"

scenario() { # $1: the softwareUpdate record, or null
  cat <<JSON
{
  "activation": {"anyDevice": true, "afterPolls": 1},
  "tokens": {"accessLifetimeSeconds": 86400, "refreshLifetimeSeconds": 2592000},
  "softwareUpdate": $1,
  "search": {"user": "player-app-accessor", "password": "kiosk-search-password"},
  "schedules": []
}
JSON
}
offer() { # $1: package name under files/, $2: its version
  local record=null
  [ -n "${1:-}" ] && record="{\"version\": \"$2\", \"file\": \"$1.deb\", \"os\": \"linux\"}"
  scenario "$record" | curl -fsS --cacert "$work/demo/tls/ca.pem" -X POST --data-binary @- \
    "https://localhost:$port/__admin/scenario" >/dev/null || fail "the backend refused the scenario"
}
scenario null >"$work/scenario.json"
"$devbackend" --scenario "$work/scenario.json" --files "$files" \
  --cert "$work/demo/tls/server.pem" --key "$work/demo/tls/server.key" \
  --port 0 --port-file "$work/backend.port" --record "$work/requests.jsonl" >"$work/backend.log" 2>&1 &
backend_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/backend.port" ] && break
  sleep 0.1
done
[ -s "$work/backend.port" ] || fail "the development backend did not start: $(cat "$work/backend.log")"
port=$(cat "$work/backend.port")
say "backend on https://localhost:$port"

# ---- the container, the package, the configuration -------------------------------------------

ct_boot || fail "the container did not boot"
# An upgrade from the first release, which had a PAM service for the kiosk's login session.
cp "$work/legacy.deb" "$CT_ROOT/root/legacy.deb"
cp "$deb" "$CT_ROOT/root/talvo-player.deb"
for package in legacy talvo-player; do
  in_ct env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --allow-downgrades \
    "/root/$package.deb" >"$work/install.log" 2>&1 ||
    fail "installing $package.deb failed: $(tail -n 20 "$work/install.log")"
  [ "$package" = legacy ] && { [ -f "$CT_ROOT/etc/pam.d/talvo-player" ] || fail "no legacy PAM file"; }
done
[ ! -e "$CT_ROOT/etc/pam.d/talvo-player" ] || fail "the upgrade left the old PAM service file"
say "upgraded talvo-player 0.1.0 to $base in the container (the old PAM service file is gone)"
install -m 0644 "$work/demo/tls/ca.pem" "$CT_ROOT/etc/talvo-player/ca.pem"
install -m 0644 "$work/demo/keys/update-signing.pub.pem" \
  "$CT_ROOT/etc/talvo-player/update-signing.pub.pem"
config="$CT_ROOT/etc/talvo-player/config.json"
cat >"$config" <<JSON
{
  "baseUrl": "https://localhost:$port/player/v1/",
  "cmsUrl": "https://localhost:$port/cms/v1/",
  "mqttBaseUrl": "localhost",
  "mqttPort": 9,
  "mqttUserName": "talvo",
  "mqttPassword": "kiosk-broker-password",
  "elasticUrl": "https://localhost:$port",
  "elasticLogPassword": "kiosk-search-password",
  "caFile": "/etc/talvo-player/ca.pem",
  "connectivityProbeUrl": "https://localhost:$port/",
  "connectivityProbeHost": "localhost",
  "updatePublicKeyFile": "/etc/talvo-player/update-signing.pub.pem",
  "updateInstallerCommand": ["/usr/lib/talvo-player/install-update", "queue"]
}
JSON
cp "$config" "$work/config.json"
# No console in a container, and no display: cage draws into memory.
mkdir -p "$CT_ROOT/etc/systemd/system/talvo-player.service.d" \
  "$CT_ROOT/etc/systemd/system/talvo-player-update.service.d"
cat >"$CT_ROOT/etc/systemd/system/talvo-player.service.d/container.conf" <<'UNIT'
[Service]
TTYPath=
StandardInput=null
TTYReset=no
TTYVHangup=no
TTYVTDisallocate=no
Environment=WLR_BACKENDS=headless
UNIT
# The installer watches a new version for 30 s instead of 10 minutes.
cat >"$CT_ROOT/etc/systemd/system/talvo-player-update.service.d/test.conf" <<'UNIT'
[Service]
Environment=TALVO_UPDATE_WATCH_SECONDS=30
UNIT
in_ct systemctl daemon-reload

# ---- helpers ---------------------------------------------------------------------------------

prop() { in_ct systemctl show --value --property="$1" talvo-player.service; }
since() { echo "$(($(date +%s%N) / 1000000 - $1))" | awk '{ printf "%.1f", $1 / 1000 }'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
wait_until() { # $1 seconds, then a command that succeeds when done
  local limit=$1 deadline
  shift
  deadline=$(($(date +%s) + limit))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}
running() { [ "$(prop ActiveState)/$(prop SubState)" = active/running ]; }
journal() { in_ct journalctl -q --no-pager -o cat "$@" 2>/dev/null; }
installed() {
  in_ct dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' talvo-player | awk '$1 ~ /^ii/ { print $2 }'
}
history_has() { in_ct grep -qF -- "$1" /var/lib/talvo-player-update/history 2>/dev/null; }

# ---- 1. it comes up and stays up ---------------------------------------------------------------

t=$(now_ms)
in_ct systemctl enable --now --no-block talvo-player.service >/dev/null 2>&1
wait_until 180 running || fail "the kiosk did not become ready: $(prop ActiveState)/$(prop SubState) ($(prop StatusText))"
say "enable --now to ready (READY=1 from the player under cage): $(since "$t") s; status: $(prop StatusText)"
journal -u talvo-player.service | grep -q 'first frame shown' || fail "the player never showed a frame"

t=$(now_ms)
first_ping=""
pings=0
last=""
while [ $(($(now_ms) - t)) -lt $((steady * 1000)) ]; do
  running || fail "the kiosk stopped running after $(since "$t") s in the steady phase"
  stamp=$(prop WatchdogTimestampMonotonic)
  if [ "$stamp" != 0 ] && [ "$stamp" != "$last" ]; then
    [ -n "$last" ] && pings=$((pings + 1))
    last=$stamp
    [ -z "$first_ping" ] && first_ping=$(since "$t")
  fi
  sleep 2
done
restarts=$(prop NRestarts)
[ "$restarts" = 0 ] || fail "the kiosk was restarted $restarts times while it should have been steady"
[ "$pings" -ge $((steady / 15 - 2)) ] || fail "only $pings watchdog pings seen in $steady s"
say "steady for $steady s: NRestarts $restarts, $pings watchdog pings seen (WatchdogSec=30s)"

# ---- 2. a hung player is restarted by the watchdog -------------------------------------------

player=$(in_ct pgrep -u talvo-player -x talvo-player | head -n 1)
[ -n "$player" ] || fail "no player process"
invocation=$(prop InvocationID)
t=$(now_ms)
in_ct kill -STOP "$player"
restarted() { [ "$(prop InvocationID)" != "$invocation" ]; }
wait_until 90 restarted ||
  fail "a stopped player was not restarted"
restarted=$(since "$t")
wait_until 120 running || fail "the kiosk did not come back after its watchdog restart"
journal -u talvo-player.service | grep -q 'Watchdog timeout' || fail "systemd did not log a watchdog time-out"
say "stopped player: restarted by the watchdog after $restarted s, running again after $(since "$t") s"

# ---- 3. updates offered by the backend -------------------------------------------------------

offer good "$good"
t=$(now_ms)
in_ct systemctl restart --no-block talvo-player.service # the fetch at start sees the offer
wait_until 300 history_has "talvo-player $good runs" ||
  fail "the offered $good was not installed and kept: $(in_ct cat /var/lib/talvo-player-update/history 2>&1)"
[ "$(installed)" = "$good" ] || fail "installed: $(installed)"
running || fail "the kiosk does not run $good"
say "update $good: offered, downloaded, verified, installed and kept after $(since "$t") s"

offer broken "$broken"
t=$(now_ms)
in_ct systemctl restart --no-block talvo-player.service
wait_until 300 history_has "rolled back talvo-player $broken to $good" ||
  fail "the broken $broken was not rolled back: $(in_ct cat /var/lib/talvo-player-update/history 2>&1)"
history_has "rolling back talvo-player $broken: it failed" || fail "$(in_ct cat /var/lib/talvo-player-update/history)"
[ "$(installed)" = "$good" ] || fail "after the rollback: $(installed)"
in_ct grep -qxF "$broken" /var/lib/talvo-player-update/failed-versions || fail "$broken is not remembered"
wait_until 120 running || fail "$good did not come back after the rollback"
say "broken $broken: installed, failed, rolled back to $good, running again after $(since "$t") s"

# The rolled-back version offered again, and an older one: neither is downloaded.
offer broken "$broken"
in_ct systemctl restart --no-block talvo-player.service
wait_until 120 running || fail "the kiosk did not restart"
offer old "$old"
in_ct systemctl restart --no-block talvo-player.service
wait_until 120 running || fail "the kiosk did not restart"
downgrade_refused() {
  journal -u talvo-player.service |
    grep -qF "update $old offered, but it is older than the running $base"
}
wait_until 60 downgrade_refused || fail "the player did not log the refused downgrade to $old"
if grep -qF '"/files/old.deb"' "$work/requests.jsonl"; then
  fail "the player downloaded the older $old"
fi
[ "$(grep -cF '"/files/broken.deb"' "$work/requests.jsonl")" = 1 ] ||
  fail "the rolled-back $broken was downloaded again"
say "the player refused the older $old and the rolled-back $broken without downloading them"

# The installer refuses the older version too, and a pipe in its queue.
cp "$files/old.deb" "$files/old.deb.sig" "$CT_ROOT/root/"
if in_ct /usr/lib/talvo-player/install-update install /root/old.deb >/dev/null 2>&1; then
  fail "the installer installed the older $old"
fi
history_has "refused talvo-player $old: it is older than the installed $good" ||
  fail "$(in_ct tail -n 1 /var/lib/talvo-player-update/history)"
in_ct systemctl stop talvo-player-update.path
in_ct runuser -u talvo-player -- sh -c 'mkdir /var/lib/talvo-player/update-queue/request &&
  mkfifo /var/lib/talvo-player/update-queue/request/package.deb &&
  : >/var/lib/talvo-player/update-queue/request/package.deb.sig'
status=0
in_ct timeout 60 /usr/lib/talvo-player/install-update run >/dev/null 2>&1 || status=$?
[ "$status" = 1 ] || fail "the installer ended with $status on a pipe in its queue (124: it hung)"
history_has "refused a queued update: package.deb is not a regular file" ||
  fail "$(in_ct tail -n 1 /var/lib/talvo-player-update/history)"
in_ct systemctl start talvo-player-update.path
[ "$(installed)" = "$good" ] || fail "a refused package changed what is installed"
say "the installer refused the older $old and a pipe in its queue"

# ---- 4. a crash loop never ends the kiosk ----------------------------------------------------

echo '{"thisIsNotAKey": 1}' >"$config"
t=$(now_ms)
loop_start=$(date +%s)
in_ct systemctl restart --no-block talvo-player.service
pauses_seen() {
  journal -u talvo-player.service --since "@$loop_start" |
    sed -n 's/.*waiting \([0-9]*\) s before starting again/\1/p' | tr '\n' ' '
}
# Until the pause has grown to 40 s (at most 3 minutes), sampling whether systemd gave up.
failed=0
while [ $(($(now_ms) - t)) -lt 180000 ]; do
  [ "$(prop ActiveState)" = failed ] && failed=$((failed + 1))
  [[ "$(pauses_seen)" == *"40 "* ]] && break
  sleep 2
done
restarts=$(prop NRestarts)
pauses=$(pauses_seen)
[ "$failed" = 0 ] || fail "the kiosk was seen failed $failed times (it gave up)"
[ "$restarts" -ge 3 ] || fail "only $restarts restarts in the crash loop"
[[ "$pauses" == "5 10 20 40"* ]] || fail "the pauses between restarts do not grow: $pauses"
say "crash loop: $restarts restarts in $(since "$t") s, never failed for good, pauses $pauses"
cp "$work/config.json" "$config"
t=$(now_ms)
wait_until 150 running || fail "the kiosk did not come back once its configuration was mended"
say "back $(since "$t") s after the cause was removed"

# ---- 5. stopping -----------------------------------------------------------------------------

t=$(now_ms)
in_ct systemctl stop talvo-player.service
[ "$(prop ActiveState)/$(prop Result)" = inactive/success ] ||
  fail "after the stop: $(prop ActiveState), result $(prop Result)"
say "stopped in $(since "$t") s, cleanly ($(prop ActiveState), result $(prop Result))"
left=$(in_ct pgrep -u talvo-player -l || true)
[ -z "$left" ] || fail "processes left after the stop: $left"
say "PASSED"
