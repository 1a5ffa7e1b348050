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

# The local development servers of the demo, as the tests run them: demo content in $1/demo, an
# MQTT broker over TLS with the demo certificate (its files in a folder the broker can read after
# giving up root), and the development backend built in $2, which sends remote commands through
# that broker. Sets TALVO_DEMO (the demo folder), TALVO_BROKER_DIR, TALVO_MQTT_PORT,
# TALVO_BROKER_COMMAND (how to start the broker; not started here), TALVO_BACKEND_PID and
# TALVO_BACKEND_PORT; stopped by talvo_stop_demo_servers. TALVO_BACKEND_THREADS (default 32) sets
# how many requests the backend serves at once.
talvo_start_demo_servers() {
  local run_dir=$1 build_dir=$2
  TALVO_DEMO="$PWD/$run_dir/demo"
  mkdir -p "$run_dir"
  tools/devbackend/make-demo-content "$TALVO_DEMO"
  TALVO_BROKER_DIR=$(mktemp -d /tmp/talvo-run-broker.XXXXXX)
  chmod 0755 "$TALVO_BROKER_DIR"
  cp "$TALVO_DEMO/tls/server.pem" "$TALVO_DEMO/tls/server.key" "$TALVO_DEMO/tls/ca.pem" \
    "$TALVO_BROKER_DIR/"
  chmod 0644 "$TALVO_BROKER_DIR"/*
  : > "$TALVO_BROKER_DIR/passwd"
  mosquitto_passwd -b "$TALVO_BROKER_DIR/passwd" talvo demo-broker-password
  chmod 0644 "$TALVO_BROKER_DIR/passwd"
  echo demo-broker-password > "$TALVO_BROKER_DIR/client-password"  # the backend's admin commands
  TALVO_MQTT_PORT=8883
  while (exec 3<>"/dev/tcp/127.0.0.1/$TALVO_MQTT_PORT") 2>/dev/null; do
    TALVO_MQTT_PORT=$((TALVO_MQTT_PORT + 1))
  done
  cat > "$TALVO_BROKER_DIR/mosquitto.conf" <<CONF
per_listener_settings true
persistence false
listener $TALVO_MQTT_PORT 127.0.0.1
cafile $TALVO_BROKER_DIR/ca.pem
certfile $TALVO_BROKER_DIR/server.pem
keyfile $TALVO_BROKER_DIR/server.key
allow_anonymous false
password_file $TALVO_BROKER_DIR/passwd
CONF
  TALVO_BROKER_COMMAND="mosquitto -c $TALVO_BROKER_DIR/mosquitto.conf"

  rm -f "$run_dir/devbackend.port"
  "$build_dir/tools/devbackend/talvo-devbackend" \
    --scenario tools/devbackend/scenarios/demo.json --files "$TALVO_DEMO/content" \
    --cert "$TALVO_DEMO/tls/server.pem" --key "$TALVO_DEMO/tls/server.key" \
    --port 0 --port-file "$run_dir/devbackend.port" --record "$run_dir/devbackend-requests.jsonl" \
    --threads "${TALVO_BACKEND_THREADS:-32}" \
    --mqtt-host localhost --mqtt-port "$TALVO_MQTT_PORT" --mqtt-user talvo \
    --mqtt-password-file "$TALVO_BROKER_DIR/client-password" --mqtt-ca "$TALVO_DEMO/tls/ca.pem" &
  TALVO_BACKEND_PID=$!
  for _ in $(seq 1 100); do
    [ -s "$run_dir/devbackend.port" ] && break
    sleep 0.1
  done
  TALVO_BACKEND_PORT=$(cat "$run_dir/devbackend.port")
}

# Waits until the broker listens.
talvo_wait_for_broker() {
  for _ in $(seq 1 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$TALVO_MQTT_PORT") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# A player configuration file ($1) for the demo servers, with its data folder $2.
talvo_write_demo_config() {
  cat > "$1" <<JSON
{
  "baseUrl": "https://localhost:$TALVO_BACKEND_PORT/player/v1/",
  "cmsUrl": "https://localhost:$TALVO_BACKEND_PORT/cms/v1/",
  "mqttBaseUrl": "localhost",
  "mqttPort": $TALVO_MQTT_PORT,
  "mqttUserName": "talvo",
  "mqttPassword": "demo-broker-password",
  "elasticUrl": "https://localhost:$TALVO_BACKEND_PORT",
  "elasticLogPassword": "demo-search-password",
  "caFile": "$TALVO_DEMO/tls/ca.pem",
  "updatePublicKeyFile": "$TALVO_DEMO/keys/update-signing.pub.pem",
  "dataDir": "$2",
  "connectivityProbeUrl": "https://localhost:$TALVO_BACKEND_PORT/",
  "connectivityProbeHost": "localhost"
}
JSON
}

talvo_stop_demo_servers() {
  [ -n "${TALVO_BACKEND_PID:-}" ] && kill "$TALVO_BACKEND_PID" 2>/dev/null || true
  [ -n "${TALVO_BROKER_DIR:-}" ] && rm -rf "$TALVO_BROKER_DIR"
  return 0
}
