# Shared by scripts/dev and scripts/test.

# A port P on 127.0.0.1 for a program to listen on, with P+20000 free too (an
# event-collector input's Vector source listens there): both below the
# kernel's ephemeral range, so no outgoing connection takes them meanwhile,
# and held against every other pick on the machine until this script's
# shell ends (the C++ tests' and browser tests' pickers lock the same
# claims), so a server restarted on it later still finds it free.
orvanel_scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
free_port() {
  python3 "$orvanel_scripts_dir/free_port.py" --for $$
}

# tied CMD [ARG...] &: a test's server in the background that is killed when
# the test's shell ends, however it ends (CTest's time-out kills the shell
# alone, and no exit trap runs), so none outlives the test holding its ports
# and memory. Only as a background job started by the test's own shell: it
# replaces the job's subshell, so $! is the server's pid and its parent the
# shell. (Not for start_clickhouse, whose stand-in a developer's shell keeps
# beyond the command that started it.)
tied() {
  if [ "${BASHPID:-$$}" = "$$" ]; then
    echo "tied: only as a background job (tied CMD... &)" >&2
    return 2
  fi
  exec setpriv --pdeathsig KILL -- "$@"
}

# Nothing to forget: a claim goes with its holder; kept for the scripts that call it.
free_ports_forget() {
  :
}

# own_netns SCRIPT [ARG...]: outside a namespace, runs the script again in a
# user and network namespace of its own (no root needed) and never returns;
# exits 77 (skipped) where unshare -rn fails. Inside, brings lo up with
# 198.18.0.1 to .9, so that clients pick a source that is not loopback.
own_netns() {
  if [ -z "${ORVANEL_IN_NETNS:-}" ]; then
    if ! unshare -rn true 2>/dev/null; then
      echo "skipped: user namespaces are off here (unshare -rn fails)"
      exit 77
    fi
    ORVANEL_IN_NETNS=1 exec unshare -rn "$@"
  fi
  ip link set lo up
  local i
  for i in $(seq 1 9); do ip addr add 198.18.0.$i/32 dev lo; done
}

# wait_until [--every S] SECS COND: evaluates COND (a shell condition,
# quoted so that it is expanded at each look) every 0.1 s (or S) until it
# holds; after SECS seconds says what it waited for and fails. A deadline
# rather than a count of looks, and a generous one: a loaded machine can
# take a minute to start what an idle one starts in a second.
wait_until() {
  local every=0.1 secs end
  if [ "$1" = --every ]; then
    every=$2
    shift 2
  fi
  secs=$1
  shift
  end=$((SECONDS + secs))
  until eval "$*"; do
    if [ "$SECONDS" -ge "$end" ]; then
      echo "gave up after ${secs}s waiting for: $*" >&2
      return 1
    fi
    sleep "$every"
  done
}

# wait_tcp PORT [SECONDS]: whether something accepts on 127.0.0.1:PORT
# within SECONDS (the tests' 120 unless given); a fixed pause before the first request
# is too short on a loaded machine.
wait_tcp() {
  local port=$1
  wait_until "${2:-120}" "(exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null" 2>/dev/null || {
    echo "nothing accepted on 127.0.0.1:$port" >&2
    return 1
  }
}

# start_clickhouse PORT DIR [extra args...]: starts the stand-in in the
# background, waits for /ping, sets CLICKHOUSE_PID.
start_clickhouse() {
  local port=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  standins/clickhouse/run --port "$port" --path "$dir" "$@" >"$dir/standin.log" 2>&1 &
  CLICKHOUSE_PID=$!
  wait_until 120 'curl -fsS "http://127.0.0.1:$port/ping" 2>/dev/null | grep -q "^Ok\.$" || ! kill -0 "$CLICKHOUSE_PID" 2>/dev/null' ||
    { echo "the clickhouse stand-in did not answer /ping on 127.0.0.1:$port" >&2; return 1; }
  if ! kill -0 "$CLICKHOUSE_PID" 2>/dev/null; then
    echo "clickhouse stand-in failed to start; its log:" >&2
    tail -50 "$dir/standin.log" >&2
    return 1
  fi
}

# The Vector stand-in's executable, copied into the build folder by the
# CMake target vector-standin; the engine and the tests find it through
# ORVANEL_VECTOR_BINARY.
vector_binary() {
  local build=${ORVANEL_BUILD_DIR:-build}
  case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac
  echo "$build/standins/vector/vector"
}

# The middle of the numbers on stdin, one a line (the upper one of an even
# count, by rank as bench/percentile.h): a side's figure over its rounds.
median() { sort -g | awk '{v[NR] = $1} END {i = int(NR / 2) + 1; if (i > NR) i = NR; print v[i]}'; }

# rounds_in_turns ROUNDS FILE OURS REF: a pair in turns for a bench script,
# REF then OURS a round, each a command line (eval'd, as wait_until's
# condition) that prints its side's figure; FILE gets a round's "ours ref" a
# line, as bench/ratio_line.awk reads them. A command that fails within a
# side fails it (a failed download is not a rate), and the first failed side
# ends the rounds with its status. (Its locals are named so that the command
# lines see the caller's variables, not them.)
rounds_in_turns() {
  local _rit_ref _rit_ours _rit_rc
  : >"$2"
  for _ in $(seq "$1"); do
    _rit_ref=$(set -e; eval "$4"); _rit_rc=$?
    [ "$_rit_rc" -eq 0 ] || return "$_rit_rc"
    _rit_ours=$(set -e; eval "$3"); _rit_rc=$?
    [ "$_rit_rc" -eq 0 ] || return "$_rit_rc"
    echo "$_rit_ours $_rit_ref" >>"$2"
  done
}

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  # short wait: ten seconds to end of its own, then killed: not a failure either way.
  wait_until 10 '! kill -0 "$pid" 2>/dev/null' 2>/dev/null && return 0
  kill -KILL "$pid" 2>/dev/null || true
}

# carry_agent BIN DIR: DIR holds BIN as the one build of this machine's
# platform, with the manifest.json an engine's ORVANEL_AGENT_DIR takes (the
# form scripts/dist-agent writes, unsigned); rewritten only when BIN changed.
# Fails on a platform no build is made for, or without BIN.
carry_agent() {
  local bin=$1 dir=$2 arch version sha file
  case "$(uname -m)" in x86_64) arch=amd64 ;; aarch64) arch=arm64 ;; *) return 1 ;; esac
  [ -x "$bin" ] || return 1
  version=$(sed -n 's/^project(orvanel VERSION \([0-9][0-9.]*\).*/\1/p' "$orvanel_scripts_dir/../CMakeLists.txt")
  sha=$(sha256sum "$bin" | cut -d' ' -f1)
  file=orvanel-agent-linux-$arch.gz
  mkdir -p "$dir"
  grep -q "\"$sha\"" "$dir/manifest.json" 2>/dev/null && return 0
  gzip -9n -c "$bin" >"$dir/$file"
  printf '{\n  "version": "%s",\n  "builds": [\n    {"os": "linux", "arch": "%s", "version": "%s", "file": "%s", "size": %s, "raw_size": %s, "sha256": "%s"}\n  ]\n}\n' \
    "$version" "$arch" "$version" "$file" "$(stat -c %s "$dir/$file")" "$(stat -c %s "$bin")" "$sha" >"$dir/manifest.json"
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

# What an engine run by a benchmark or script test stands on, under the
# folder $1, for the executable $2: a ClickHouse stand-in with the orvanel
# account (sets CLICKHOUSE_PID, ch_port and ch), its databases and the
# events table, a data directory, a master key and the admin "root" with
# the password in $password, all exported as the engine reads them.
engine_fixture() {
  local work=$1 bin=$2 db
  ch_port=$(free_port)
  start_clickhouse "$ch_port" "$work/ch" --user default: --user orvanel:pw
  ch=http://127.0.0.1:$ch_port
  for db in orvanel orvanel_meta; do
    curl -fsS -u orvanel:pw --data-binary "CREATE DATABASE IF NOT EXISTS $db" "$ch/" >/dev/null
  done
  export ORVANEL_CH_DSN="http://orvanel:pw@127.0.0.1:$ch_port"
  "$bin" dev load --schema-only >/dev/null
  export ORVANEL_DATA=$work/data
  mkdir -p "$ORVANEL_DATA"
  (umask 077; head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$work/master.key")
  export ORVANEL_MASTER_KEY=$work/master.key
  password=bench-password-$RANDOM-horse
  "$bin" users add root --role admin --password-stdin <<<"$password" >/dev/null
}

# Starts the executable $2 as `orvanel serve` on a free port (engine_port),
# logging to $1/engine.log, with no request budget, and waits for it to
# answer (fails, with the end of its log, when it ends first or has not
# answered in two minutes); its pid is in engine.
serve_engine() {
  local work=$1 bin=$2
  engine_port=$(free_port)
  ORVANEL_ADDR=127.0.0.1:$engine_port ORVANEL_REQUEST_BUDGET=off tied "$bin" serve >"$work/engine.log" 2>&1 &
  engine=$!
  wait_until 120 'curl -sf -o /dev/null "http://127.0.0.1:$engine_port/" || ! kill -0 "$engine" 2>/dev/null' &&
    kill -0 "$engine" 2>/dev/null || {
    echo "the engine did not answer on 127.0.0.1:$engine_port; its log:" >&2
    tail -n 30 "$work/engine.log" >&2
    return 1
  }
}

# Signs in at the engine address $1 as engine_fixture's "root" and prints
# the session cookie's value; fails, saying so, when no session comes back.
engine_session() {
  local cookie
  cookie=$(curl -sS -D - -o /dev/null -H 'Content-Type: application/json' -H 'X-Orvanel-Client: web' \
    --data "{\"username\":\"root\",\"password\":\"$password\"}" "$1/api/auth/login" |
    sed -n 's/^[Ss]et-[Cc]ookie: orvanel_session=\([^;]*\).*/\1/p')
  if [ -z "$cookie" ]; then
    echo "sign-in failed" >&2
    # What the engine said of it, when serve_engine started it.
    [ -z "${work:-}" ] || [ ! -f "$work/engine.log" ] || { echo "the engine's log (its last 20 lines):" >&2; tail -n 20 "$work/engine.log" >&2; }
    return 1
  fi
  printf '%s\n' "$cookie"
}

# engine_work [NAME...]: a fresh folder in work, and an exit trap that ends
# the processes whose pids the variables engine and NAME... hold by then
# (each waited for), stops the ClickHouse stand-in ($CLICKHOUSE_PID) and
# removes work (kept, and named, when KEEP_WORK is set). For the scripts
# built on engine_fixture and serve_engine.
engine_work() {
  local v
  work=$(mktemp -d)
  CLICKHOUSE_PID=
  engine_work_pids=(engine "$@")
  for v in "${engine_work_pids[@]}"; do printf -v "$v" '%s' ''; done
  trap engine_work_cleanup EXIT
  # A step that fails under set -e says which it was: curl -sf and grep -q
  # fail without a word, and a smoke run's sign-in script showed only
  # "exit 1" with an empty log.
  set -E
  trap 'engine_work_failed "$?" "$BASH_COMMAND" "${BASH_SOURCE[0]:-$0}:$LINENO"' ERR
}

engine_work_failed() {
  case $- in *e*) ;; *) return 0 ;; esac
  [ -z "${engine_work_said:-}" ] || return 0
  engine_work_said=1
  echo "failed (status $1) at $3: $2" >&2
}

engine_work_cleanup() {
  local rc=$? v
  trap - ERR
  # What the engine said, when serve_engine started it and the script failed.
  if [ "$rc" -ne 0 ] && [ -n "${engine_work_said:-}" ] && [ -f "$work/engine.log" ]; then
    echo "the engine's log (its last 20 lines):" >&2
    tail -n 20 "$work/engine.log" >&2
  fi
  for v in "${engine_work_pids[@]}"; do
    [ -n "${!v:-}" ] && kill "${!v}" 2>/dev/null && wait "${!v}" 2>/dev/null || true
  done
  stop_pid "${CLICKHOUSE_PID:-}"
  free_ports_forget
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}

# The SMTP test peer in plain mode with its files in the work folder $1
# (port, messages, transcript, log; its CA in ca.pem); sets peer to its pid.
start_smtp_peer() {
  local work=$1
  tied /usr/bin/python3 internal/notify/testdata/smtp_peer.py --port-file "$work/smtp.port" --messages "$work/messages" \
    --transcript "$work/transcript" --mode plain --ca-file "$work/ca.pem" >"$work/smtp.log" 2>&1 &
  peer=$!
  wait_until 120 '[ -s "$work/smtp.port" ]'
  [ -s "$work/smtp.port" ] || { echo "the SMTP peer did not start (python3-aiosmtpd?)"; cat "$work/smtp.log"; exit 1; }
}
