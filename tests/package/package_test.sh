#!/bin/bash
# The Debian package as an operator meets it, on this machine:
#   package_test.sh build  BINARY_DIR            builds the .deb with CPack and runs lintian
#   package_test.sh install BINARY_DIR           installs it with apt and checks what it set up
#   package_test.sh update BINARY_DIR FAKE_SYSTEMCTL
#                                                self-update and rollback with two packages made
#                                                from it (one whose player exits at once)
#   package_test.sh remove BINARY_DIR            removes it (data kept), then purges it
# Installing needs root: without it these steps are skipped (exit 77). CI runs as root.
set -euo pipefail

step=$1
bin=$2
packages="$(realpath "$bin")/packages"
readonly SKIP=77

say() { echo "package_test: $*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
need_root() {
  if [ "$(id -u)" != 0 ]; then
    say "SKIPPED: installing the package needs root (CI runs as root)"
    exit $SKIP
  fi
}
the_package() {
  local found
  found=$(find "$packages" -maxdepth 1 -name 'talvo-player_*.deb' -print | sort | tail -n 1)
  [ -n "$found" ] || fail "no package in $packages: the build step did not run"
  echo "$found"
}
installed_version() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' talvo-player 2>/dev/null |
    awk '$1 ~ /^ii/ { print $2 }'
}
apt_quiet() {
  DEBIAN_FRONTEND=noninteractive apt-get "$@" -y -q -o DPkg::Lock::Timeout=600 >/dev/null
}

build() {
  rm -rf "$packages"
  cpack --config "$bin/CPackConfig.cmake" -B "$packages" >/dev/null
  local deb
  deb=$(the_package)
  say "built $(basename "$deb"), $(stat -c %s "$deb") bytes"
  local listing
  listing=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
  for file in ./usr/bin/talvo-player ./usr/lib/talvo-player/install-update \
    ./lib/systemd/system/talvo-player.service ./lib/systemd/system/talvo-player-update.service \
    ./lib/systemd/system/talvo-player-update.path ./etc/talvo-player/config.json \
    ./etc/pam.d/talvo-player ./usr/share/doc/talvo-player/copyright; do
    grep -qxF "$file" <<<"$listing" || fail "the package lacks $file"
  done
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  say "Depends: $depends"
  # From the binaries (shlibdeps) and the run-time list.
  for dependency in libqt6quick6 libmosquitto1 libsqlite3-0 libsystemd0 qml6-module-qtquick \
    qml6-module-qtwebengine qml6-module-qtmultimedia qt6-wayland cage fonts-dejavu-core; do
    grep -q "\\b$dependency\\b" <<<"$depends" || fail "Depends lacks $dependency"
  done
  local control
  control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -vx '\./' | sort | tr '\n' ' ')
  [ "$control" = "./conffiles ./control ./md5sums ./postinst ./postrm ./prerm " ] ||
    fail "unexpected control files: $control"
  if command -v lintian >/dev/null; then
    local report
    report=$(lintian --allow-root --fail-on error "$deb" 2>&1) || {
      echo "$report"
      fail "lintian reports errors"
    }
    say "lintian: no error ($(grep -c '^W:' <<<"$report" || true) warnings)"
    echo "$report"
  else
    fail "lintian is not installed (scripts/setup installs it)"
  fi
}

install() {
  need_root
  local deb
  deb=$(the_package)
  apt_quiet install --allow-downgrades "$deb"
  say "installed $(installed_version)"
  [ -x /usr/bin/talvo-player ] || fail "/usr/bin/talvo-player is not there"
  local version
  version=$(/usr/bin/talvo-player --version)
  [[ "$version" =~ ^talvo-player\ $(installed_version)\ \(build\ [0-9]+\)$ ]] ||
    fail "talvo-player --version says: $version"
  [ -x /usr/lib/talvo-player/install-update ] || fail "the update installer is not there"

  local user
  user=$(getent passwd talvo-player) || fail "no user talvo-player"
  [ "$(cut -d: -f6 <<<"$user")" = /var/lib/talvo-player ] || fail "its home is not the data folder"
  [ "$(stat -c '%U:%G %a' /var/lib/talvo-player)" = "talvo-player:talvo-player 700" ] ||
    fail "/var/lib/talvo-player: $(stat -c '%U:%G %a' /var/lib/talvo-player)"
  [ "$(stat -c '%U:%G %a' /var/lib/talvo-player/update-queue)" = "talvo-player:talvo-player 700" ] ||
    fail "the update queue is not the service user's alone"
  [ "$(stat -c '%U:%G %a' /etc/talvo-player/config.json)" = "root:talvo-player 640" ] ||
    fail "/etc/talvo-player/config.json: $(stat -c '%U:%G %a' /etc/talvo-player/config.json)"
  dpkg-query -W -f='${Conffiles}\n' talvo-player | grep -q ' /etc/talvo-player/config.json ' ||
    fail "the configuration is not a conffile"
  [ -L /etc/systemd/system/paths.target.wants/talvo-player-update.path ] ||
    fail "the update path unit is not enabled"
  [ ! -e /etc/systemd/system/graphical.target.wants/talvo-player.service ] ||
    fail "the kiosk is enabled before its configuration is filled in"

  # The configuration as installed stops the player with a message that names what to do.
  local data output status=0
  data=$(mktemp -d)
  chown talvo-player: "$data"
  output=$(runuser -u talvo-player -- /usr/bin/talvo-player --config /etc/talvo-player/config.json \
    --data-dir "$data" 2>&1) || status=$?
  rm -rf "$data"
  [ "$status" = 2 ] || fail "the example configuration gave exit code $status: $output"
  grep -q 'deleteThisLineOnceTheAddressesAreFilledIn' <<<"$output" ||
    fail "the start-up message does not say what to do: $output"
  say "unconfigured start stops clearly: $output"

  systemd-analyze verify /lib/systemd/system/talvo-player.service \
    /lib/systemd/system/talvo-player-update.service /lib/systemd/system/talvo-player-update.path ||
    fail "systemd-analyze verify"
  say "systemd-analyze verify: no complaint"
  systemd-analyze security --offline=true /lib/systemd/system/talvo-player.service | tail -n 1
}

remove() {
  need_root
  [ -n "$(installed_version)" ] || fail "the package is not installed"
  # The device's identity and its timetable outlive a removal.
  mkdir -p /var/lib/talvo-player/Talva/keyStore/xml
  echo '<identity/>' >/var/lib/talvo-player/Talva/keyStore/xml/keepme.xml
  apt_quiet remove talvo-player
  [ ! -e /usr/bin/talvo-player ] || fail "remove left /usr/bin/talvo-player"
  [ -f /var/lib/talvo-player/Talva/keyStore/xml/keepme.xml ] || fail "remove deleted the identity"
  [ -f /etc/talvo-player/config.json ] || fail "remove deleted the configuration"
  apt_quiet purge talvo-player
  [ ! -e /var/lib/talvo-player ] || fail "purge left the data folder"
  [ ! -e /var/lib/talvo-player-update ] || fail "purge left the update state"
  [ ! -e /etc/talvo-player/config.json ] || fail "purge left the configuration"
  say "removed (data kept), then purged (data gone)"
}

# Rebuilds the package $1 as version $2 into $3; with a 4th argument the player in it is replaced
# by a program that exits at once.
repack() {
  local from=$1 version=$2 to=$3 broken=${4:-}
  local tree
  tree=$(mktemp -d)
  dpkg-deb -R "$from" "$tree"
  sed -i "s/^Version: .*/Version: $version/" "$tree/DEBIAN/control"
  if [ -n "$broken" ]; then
    printf '#!/bin/sh\necho "talvo-player: this build is broken" >&2\nexit 1\n' \
      >"$tree/usr/bin/talvo-player"
    (cd "$tree" && sed -i "s|^[0-9a-f]*  usr/bin/talvo-player\$|$(md5sum usr/bin/talvo-player)|" \
      DEBIAN/md5sums)
  fi
  dpkg-deb -Zgzip -z1 --root-owner-group -b "$tree" "$to" >/dev/null
  rm -rf "$tree"
}

update() {
  need_root
  local fake=$1
  local base
  base=$(installed_version)
  [ -n "$base" ] || fail "the package is not installed"
  local work
  work=$(mktemp -d)
  chmod 0755 "$work"
  # shellcheck disable=SC2064
  trap "FAKE_SYSTEMD_DIR='$work/manager' '$fake' stop talvo-player.service; rm -rf '$work'" EXIT

  # The publisher's key, and the two packages: one that works, one whose player exits at once.
  openssl genpkey -algorithm ed25519 -out "$work/signing.key" 2>/dev/null
  openssl pkey -in "$work/signing.key" -pubout -out "$work/signing.pub.pem"
  local good="${base}+good" broken="${base}+broken"
  repack "$(the_package)" "$good" "$work/good.deb"
  repack "$(the_package)" "$broken" "$work/broken.deb" broken
  for deb in "$work/good.deb" "$work/broken.deb"; do
    openssl pkeyutl -sign -inkey "$work/signing.key" -rawin -in "$deb" -out "$deb.sig"
  done
  chmod 0644 "$work"/*.deb "$work"/*.sig

  # The service as systemd would run it (a stand-in service manager), and the installer's paths.
  mkdir -p "$work/manager" "$work/state" "$work/data" "$work/queue"
  chown talvo-player: "$work/queue"
  chmod 0700 "$work/queue"
  cat >"$work/config.json" <<JSON
{
  "baseUrl": "https://127.0.0.1:9/player/v1/", "cmsUrl": "https://127.0.0.1:9/cms/v1/",
  "mqttBaseUrl": "127.0.0.1", "mqttPort": 9, "elasticUrl": "https://127.0.0.1:9",
  "connectivityProbeUrl": "https://127.0.0.1:9/", "connectivityProbeHost": "localhost"
}
JSON
  export FAKE_SYSTEMD_DIR="$work/manager" FAKE_SYSTEMD_RESTART_MS=500
  export FAKE_SYSTEMD_EXEC="exec /usr/bin/talvo-player --config $work/config.json --data-dir $work/data"
  export QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1
  export TALVO_SYSTEMCTL="$fake" TALVO_UPDATE_STATE="$work/state" TALVO_UPDATE_QUEUE="$work/queue"
  export TALVO_UPDATE_KEY="$work/signing.pub.pem"
  export TALVO_UPDATE_READY_SECONDS=120 TALVO_UPDATE_WATCH_SECONDS=15 TALVO_UPDATE_POLL_SECONDS=1
  local installer=/usr/lib/talvo-player/install-update
  service_state() { "$fake" show --property=ActiveState,SubState,NRestarts talvo-player.service; }
  wait_active() {
    for _ in $(seq 1 240); do
      service_state | grep -qx 'ActiveState=active' && return 0
      sleep 0.5
    done
    fail "the service did not become active: $(service_state | tr '\n' ' '); $(tail -n 20 "$work/manager/service.log")"
  }
  queue() {
    runuser -u talvo-player -- env TALVO_UPDATE_QUEUE="$work/queue" "$installer" queue "$1"
    [ -d "$work/queue/request" ] || fail "nothing was queued"
  }

  "$fake" restart --no-block talvo-player.service
  wait_active
  say "the service runs $base"

  # 1. A good version: installed, restarted, ready, kept.
  queue "$work/good.deb"
  "$installer" run || fail "the good version was not installed: $(cat "$work/state/history")"
  [ "$(installed_version)" = "$good" ] || fail "installed: $(installed_version)"
  [ ! -e "$work/queue/request" ] || fail "the request was left in the queue"
  grep -qF "talvo-player $good runs" "$work/state/history" || fail "$(cat "$work/state/history")"
  service_state | grep -qx 'ActiveState=active' || fail "the good version is not running"
  grep -qx 'READY=1' "$work/manager/notify.log" || fail "no READY=1 from the player"
  say "updated to $good, which runs"

  # 2. A version whose player exits at once: rolled back to the one before, and remembered.
  queue "$work/broken.deb"
  if "$installer" run; then fail "the broken version was reported as installed"; fi
  [ "$(installed_version)" = "$good" ] || fail "after the rollback: $(installed_version)"
  grep -qF "rolling back talvo-player $broken: it failed" "$work/state/history" ||
    fail "$(cat "$work/state/history")"
  grep -qF "rolled back talvo-player $broken to $good" "$work/state/history" ||
    fail "$(cat "$work/state/history")"
  [ "$(cat "$work/state/failed-versions")" = "$broken" ] || fail "the failed version is not remembered"
  [ "$(stat -c %a "$work/state/failed-versions")" = 644 ] || fail "the player cannot read the list"
  wait_active
  grep -q 'this build is broken' "$work/manager/service.log" || fail "the broken player never ran"
  say "the broken $broken was rolled back to $good, which runs again"

  # 3. What is never installed: the rolled-back version, the version installed, a package with a
  #    bad signature, another package, a signature by another key.
  openssl genpkey -algorithm ed25519 -out "$work/other.key" 2>/dev/null
  cp "$work/good.deb" "$work/resigned.deb"
  openssl pkeyutl -sign -inkey "$work/other.key" -rawin -in "$work/resigned.deb" -out "$work/resigned.deb.sig"
  cp "$work/broken.deb" "$work/altered.deb"
  cp "$work/broken.deb.sig" "$work/altered.deb.sig"
  printf 'x' | dd of="$work/altered.deb" bs=1 seek=2000 conv=notrunc 2>/dev/null
  mkdir -p "$work/other/DEBIAN"
  printf 'Package: not-talvo\nVersion: 9.9\nArchitecture: all\nMaintainer: x <x@example.com>\nDescription: x\n' \
    >"$work/other/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$work/other" "$work/other.deb" >/dev/null
  openssl pkeyutl -sign -inkey "$work/signing.key" -rawin -in "$work/other.deb" -out "$work/other.deb.sig"
  cp "$work/good.deb" "$work/same.deb"
  cp "$work/good.deb.sig" "$work/same.deb.sig"
  local refused
  for refused in "broken.deb:it was rolled back here before" "same.deb:it is the version installed" \
    "altered.deb:its signature does not verify" "resigned.deb:its signature does not verify" \
    "other.deb:is not talvo-player"; do
    if "$installer" install "$work/${refused%%:*}"; then fail "${refused%%:*} was installed"; fi
    tail -n 1 "$work/state/history" | grep -qF "${refused#*:}" ||
      fail "${refused%%:*}: $(tail -n 1 "$work/state/history")"
  done
  [ "$(installed_version)" = "$good" ] || fail "a refused package changed what is installed"
  say "refused: the rolled-back version, the installed one, bad signatures, another package"

  # Back to the package as built, for the steps after this one.
  apt_quiet install --allow-downgrades "$(the_package)"
  [ "$(installed_version)" = "$base" ] || fail "could not go back to $base"
}

case "$step" in
  build) build ;;
  install) install ;;
  update) update "$3" ;;
  remove) remove ;;
  *) fail "unknown step $step" ;;
esac
