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

# The clang++ that builds the fuzz targets, or nothing. libstdc++ 12's
# <expected> needs a compiler announcing C++20 concepts in full (clang 19
# does; clang 16 and older do not).
fuzz_compiler() {
  local c
  for c in clang++-19 clang++-20 clang++-18 clang++; do
    command -v "$c" >/dev/null 2>&1 || continue
    if printf '#include <cstddef>\n#include <cstdint>\n#include <expected>\nstd::expected<int, int> e = 1;\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return *e - 1; }\n' |
      "$c" -std=c++2b -x c++ -fsanitize=fuzzer -o /dev/null - >/dev/null 2>&1; then
      echo "$c"
      return 0
    fi
  done
  return 0
}

# configure_fuzz_tree DIR CXX: the sanitized tree the fuzz targets build in.
configure_fuzz_tree() {
  local dir=$1 cxx=$2
  [ -f "$dir/build.ninja" ] && return 0
  local flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="${cxx/clang++/clang}" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DORVANEL_FUZZ=ON -DORVANEL_BUILD_BENCH=OFF >/dev/null
}
