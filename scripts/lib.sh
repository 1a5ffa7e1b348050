# Shared helpers of the scripts: a virtual display and a silent sound server, stopped by PID.

talvo_start_display() {
  local n
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then
      Xvfb ":${n}" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
      TALVO_XVFB_PID=$!
      export DISPLAY=":${n}"
      for _ in $(seq 1 50); do
        [ -e "/tmp/.X11-unix/X${n}" ] && return 0
        sleep 0.1
      done
      kill "$TALVO_XVFB_PID" 2>/dev/null || true
    fi
  done
  echo "could not start Xvfb" >&2
  return 1
}

talvo_start_sound() {
  export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/talvo-runtime.XXXXXX)}"
  chmod 700 "$XDG_RUNTIME_DIR"
  pulseaudio --daemonize=no --exit-idle-time=-1 -n \
    --load="module-null-sink sink_name=null" --load="module-native-protocol-unix" \
    >/dev/null 2>&1 &
  TALVO_PULSE_PID=$!
}

talvo_stop_services() {
  [ -n "${TALVO_PULSE_PID:-}" ] && kill "$TALVO_PULSE_PID" 2>/dev/null || true
  [ -n "${TALVO_XVFB_PID:-}" ] && kill "$TALVO_XVFB_PID" 2>/dev/null || true
  wait 2>/dev/null || true
}
