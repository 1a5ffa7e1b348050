#!/bin/bash
# The Debian package as an operator meets it, on this machine:
#   package_test.sh build  BINARY_DIR            builds the .deb with CPack and runs lintian
#   package_test.sh install BINARY_DIR           installs it with apt and checks what it set up
#   package_test.sh remove BINARY_DIR            removes it (data kept), then purges it
# Installing needs root: without it these steps are skipped (exit 77). CI runs as root. The kiosk
# service, self-update and rollback run under the real service manager in kiosk_systemd_test.sh.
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
    ./usr/lib/talvo-player/kiosk-restart-pause ./usr/lib/talvo-player/kiosk-stop \
    ./lib/systemd/system/talvo-player.service ./lib/systemd/system/talvo-player-update.service \
    ./lib/systemd/system/talvo-player-update.path ./etc/talvo-player/config.json \
    ./usr/share/doc/talvo-player/copyright; do
    grep -qxF "$file" <<<"$listing" || fail "the package lacks $file"
  done
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  say "Depends: $depends"
  # From the binaries (shlibdeps) and the run-time list.
  for dependency in libqt6quick6 libmosquitto1 libsqlite3-0 libsystemd0 qml6-module-qtquick \
    qml6-module-qtwebengine qml6-module-qtmultimedia qt6-wayland cage seatd fonts-dejavu-core; do
    grep -q "\\b$dependency\\b" <<<"$depends" || fail "Depends lacks $dependency"
  done
  local control
  control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -vx '\./' | sort | tr '\n' ' ')
  [ "$control" = "./conffiles ./control ./md5sums ./postinst ./postrm ./preinst ./prerm " ] ||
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

case "$step" in
  build) build ;;
  install) install ;;
  remove) remove ;;
  *) fail "unknown step $step" ;;
esac
