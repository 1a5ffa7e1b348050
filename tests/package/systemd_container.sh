# A Debian 12 machine whose PID 1 is the real systemd, in a container (systemd-nspawn), for the
# tests that need the real service manager. Sourced by the tests; also run by itself:
#   systemd_container.sh prepare SOURCE_DIR   makes (or checks) the cached base root
#
# The base root (debootstrap, plus the package's run-time dependencies) is made once and cached in
# $TALVO_CONTAINER_CACHE; each run boots a throw-away overlay over it. The container shares the
# host's network, so it reaches servers the test starts on this machine's loopback.

TALVO_CONTAINER_CACHE=${TALVO_CONTAINER_CACHE:-/var/cache/talvo-ci}
TALVO_CONTAINER_BASE="$TALVO_CONTAINER_CACHE/bookworm-systemd"
TALVO_CONTAINER_MIRROR=${TALVO_CONTAINER_MIRROR:-http://deb.debian.org/debian}

ct_say() { echo "container: $*"; }

# The packages the base root holds: systemd itself, and what the player's package depends on.
ct_base_packages() {
  local source_dir=$1
  # shellcheck disable=SC2046
  echo "systemd systemd-sysv dbus procps psmisc iproute2 ca-certificates" \
    $(grep -v '^#' "$source_dir/packaging/runtime-depends")
}

# Runs `apt-get ARGUMENTS...` in the root folder ROOT after updating its lists, logging to LOG
# (whose end is shown when it fails):  ct_apt ROOT LOG ARGUMENTS...
ct_apt() {
  local root=$1 log=$2
  shift 2
  if chroot "$root" apt-get update -q >"$log" 2>&1 &&
    chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get -y -q --no-install-recommends "$@" \
      >>"$log" 2>&1; then
    chroot "$root" apt-get clean
    return 0
  fi
  tail -n 30 "$log" >&2
  return 1
}

# Makes the base root unless the cached one was made from the same package list. One maker at a
# time (a lock), and a root only appears once it is whole.
ct_prepare_base() {
  local source_dir=$1 stamp_text
  stamp_text="$(ct_base_packages "$source_dir" | tr -s ' ' | md5sum | cut -d' ' -f1) v1"
  mkdir -p "$TALVO_CONTAINER_CACHE"
  exec 8>"$TALVO_CONTAINER_CACHE/lock"
  flock 8
  if [ -f "$TALVO_CONTAINER_BASE/.talvo-stamp" ] &&
    [ "$(cat "$TALVO_CONTAINER_BASE/.talvo-stamp")" = "$stamp_text" ]; then
    flock -u 8
    return 0
  fi
  local new="$TALVO_CONTAINER_CACHE/new.$$" started
  started=$(date +%s)
  rm -rf "$new" "$TALVO_CONTAINER_CACHE"/new.*
  ct_say "making the base root (debootstrap bookworm)"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$new" \
    "$TALVO_CONTAINER_MIRROR" >"$TALVO_CONTAINER_CACHE/debootstrap.log" 2>&1 || {
    tail -n 30 "$TALVO_CONTAINER_CACHE/debootstrap.log" >&2
    flock -u 8
    return 1
  }
  cp /etc/apt/sources.list.d/*.sources "$new/etc/apt/sources.list.d/" 2>/dev/null || true
  [ -s "$new/etc/apt/sources.list" ] && rm -f "$new/etc/apt/sources.list.d/"*.sources
  ct_say "installing the run-time dependencies into the base root"
  # shellcheck disable=SC2046
  ct_apt "$new" "$TALVO_CONTAINER_CACHE/packages.log" install $(ct_base_packages "$source_dir") || {
    flock -u 8
    return 1
  }
  # No console login prompts, no waiting for a network the host already has.
  chroot "$new" systemctl mask getty@tty1.service console-getty.service \
    systemd-networkd-wait-online.service >/dev/null 2>&1 || true
  echo talvo-ct >"$new/etc/hostname"
  echo "$stamp_text" >"$new/.talvo-stamp"
  rm -rf "$TALVO_CONTAINER_BASE"
  mv "$new" "$TALVO_CONTAINER_BASE"
  ct_say "base root made in $(($(date +%s) - started)) s"
  flock -u 8
}

# Installs what the package needs beyond the base root into the base root itself (kept for the
# next run): the libraries its binaries link.
ct_add_package_depends() {
  local deb=$1 depends
  depends=$(dpkg-deb -f "$deb" Depends)
  exec 8>"$TALVO_CONTAINER_CACHE/lock"
  flock 8
  if ! chroot "$TALVO_CONTAINER_BASE" apt-get satisfy -s -q "$depends" 2>/dev/null |
    grep -q '^0 upgraded, 0 newly installed'; then
    ct_say "adding the package's dependencies to the base root"
    ct_apt "$TALVO_CONTAINER_BASE" "$TALVO_CONTAINER_CACHE/depends.log" satisfy "$depends" || {
      flock -u 8
      return 1
    }
  fi
  flock -u 8
}

CT_NAME=""
CT_RUN=""
CT_ROOT=""
CT_NSPAWN=""
CT_LEADER=""

# Boots a container over a fresh overlay of the base root; waits until its systemd is up. This
# machine's own init need not be systemd: nothing here registers with a machine manager, and
# commands reach the container by entering its namespaces.
ct_boot() {
  CT_NAME="talvo-ct-$$"
  CT_RUN=$(mktemp -d /tmp/talvo-ct.XXXXXX)
  mkdir -p "$CT_RUN/upper" "$CT_RUN/work" "$CT_RUN/root"
  mount -t overlay overlay \
    -o "lowerdir=$TALVO_CONTAINER_BASE,upperdir=$CT_RUN/upper,workdir=$CT_RUN/work" "$CT_RUN/root"
  CT_ROOT="$CT_RUN/root"
  printf '127.0.0.1 localhost talvo-ct\n::1 localhost ip6-localhost\n' >"$CT_ROOT/etc/hosts"
  systemd-nspawn --quiet --boot --machine="$CT_NAME" --directory="$CT_ROOT" --register=no \
    --console=passive --keep-unit >"$CT_RUN/console.log" 2>&1 </dev/null &
  CT_NSPAWN=$!
  local state=""
  for _ in $(seq 1 240); do
    if [ -z "$CT_LEADER" ]; then
      # The container's init, once it runs systemd (nspawn's children before that are passing).
      CT_LEADER=$(pgrep -P "$CT_NSPAWN" -x systemd | head -n 1) || true
    fi
    if [ -n "$CT_LEADER" ]; then
      state=$(in_ct systemctl is-system-running 2>/dev/null) || true
      case "$state" in running | degraded) break ;; esac
    fi
    kill -0 "$CT_NSPAWN" 2>/dev/null || break
    sleep 0.5
  done
  case "$state" in
    running | degraded) ct_say "booted $CT_NAME ($state)" ;;
    *)
      ct_say "the container did not boot (state \"$state\")"
      tail -n 40 "$CT_RUN/console.log" >&2
      return 1
      ;;
  esac
}

# Runs a command in the container, as root.
in_ct() {
  nsenter --target "$CT_LEADER" --mount --uts --ipc --pid --root -- \
    /usr/bin/env -i -C / PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

ct_cleanup() {
  [ -n "$CT_NSPAWN" ] || return 0
  if [ -n "$CT_LEADER" ]; then
    # SIGRTMIN+4 asks the container's systemd to power off.
    kill -s RTMIN+4 "$CT_LEADER" 2>/dev/null || true
  fi
  for _ in $(seq 1 60); do
    kill -0 "$CT_NSPAWN" 2>/dev/null || break
    sleep 0.5
  done
  kill -KILL "$CT_NSPAWN" 2>/dev/null || true
  wait "$CT_NSPAWN" 2>/dev/null || true
  # Whatever still runs inside (a container whose init outlived nspawn) goes too.
  local proc
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$CT_ROOT" ] && kill -KILL "${proc#/proc/}" 2>/dev/null
  done
  if [ -n "$CT_RUN" ]; then
    umount "$CT_RUN/root" 2>/dev/null || umount -l "$CT_RUN/root" 2>/dev/null || true
    rm -rf "$CT_RUN"
  fi
  CT_NSPAWN=""
  CT_LEADER=""
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    prepare)
      [ "$(id -u)" = 0 ] || {
        ct_say "making the base root needs root: skipped"
        exit 0
      }
      ct_prepare_base "$(realpath "${2:?SOURCE_DIR}")"
      ;;
    *)
      echo "usage: $0 prepare SOURCE_DIR" >&2
      exit 2
      ;;
  esac
fi
