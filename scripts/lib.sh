# Shared by scripts/dev and scripts/test.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# start_clickhouse PORT DIR [extra args...]: starts the stand-in in the
# background, waits for /ping, sets CLICKHOUSE_PID.
start_clickhouse() {
  local port=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  standins/clickhouse/run --port "$port" --path "$dir" "$@" >"$dir/standin.log" 2>&1 &
  CLICKHOUSE_PID=$!
  for _ in $(seq 1 600); do
    if curl -fsS "http://127.0.0.1:$port/ping" 2>/dev/null | grep -q '^Ok\.$'; then
      return 0
    fi
    if ! kill -0 "$CLICKHOUSE_PID" 2>/dev/null; then
      echo "clickhouse stand-in failed to start; its log:" >&2
      tail -50 "$dir/standin.log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "clickhouse stand-in did not answer /ping in time" >&2
  return 1
}

# The Vector stand-in's executable, copied into the build folder by the
# CMake target vector-standin; the engine and the tests find it through
# ORVANEL_VECTOR_BINARY.
vector_binary() {
  local build=${ORVANEL_BUILD_DIR:-build}
  case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac
  echo "$build/standins/vector/vector"
}

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
