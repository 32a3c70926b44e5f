#!/usr/bin/env bash
# scripts/dev stops on an INT or TERM sent to its own process, not only on
# Ctrl-C to the terminal's group: the engine, the ClickHouse stand-in and the
# Vector loop end with it. Runs the script in a folder of its own (the build
# linked in, setup and build stubbed) so that no ./data of the tree is used.
#   scripts/dev_test.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ -x "$build/cmd/orvanel/orvanel" ] || { echo "SKIP: orvanel is not built"; exit 77; }
[ -x "$build/standins/clickhouse/clickhouse-standin" ] || { echo "SKIP: no ClickHouse stand-in built"; exit 77; }
. "$root/scripts/lib.sh"
for v in $(compgen -e | grep '^ORVANEL_'); do unset "$v"; done
export ORVANEL_CHDB_LIBRARY=$root/.deps/chdb/libchdb.so

work=$(mktemp -d)
dev_pid=""
cleanup() {
  [ -n "$dev_pid" ] && kill -KILL "$dev_pid" 2>/dev/null || true
  for p in ${left:-}; do kill -KILL "$p" 2>/dev/null || true; done
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Every process below pid $1, deepest last.
descendants() {
  local c
  for c in $(ps -o pid= --ppid "$1"); do
    echo "$c"
    descendants "$c"
  done
}

# run_and_signal SIG [group]: the signal to the script's process, or with
# `group` to the process group of a script started under setsid in the
# background of this one (so with INT ignored, as any script's background
# job starts).
# With `tls` third, the engine serves HTTPS on a certificate made here.
run_and_signal() {
  local sig=$1 how=${2:-process} tls=${3:-} tree=$work/$1-${2:-process}${3:+-$3} engine_port ch_port rc=0 pids p
  local scheme=http serve=()
  mkdir -p "$tree/scripts" "$tree/standins"
  cp "$root/scripts/dev" "$root/scripts/lib.sh" "$tree/scripts/"
  printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup"
  cp "$tree/scripts/setup" "$tree/scripts/build"
  chmod +x "$tree/scripts/setup" "$tree/scripts/build"
  ln -s "$build" "$tree/build"
  ln -s "$root/standins/clickhouse" "$tree/standins/clickhouse"
  engine_port=$(free_port)
  ch_port=$(free_port)
  if [ -n "$tls" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
      -addext subjectAltName=IP:127.0.0.1 -keyout "$tree/key.pem" -out "$tree/cert.pem" 2>/dev/null
    scheme=https
    serve=(--tls-cert "$tree/cert.pem" --tls-key "$tree/key.pem")
  fi
  if [ "$how" = group ]; then
    ORVANEL_DEV_CH_PORT=$ch_port ORVANEL_ADDR=127.0.0.1:$engine_port \
      setsid -w bash -c 'echo $$ >"$0"; exec "$@"' "$tree/pgid" "$tree/scripts/dev" --no-sample ${serve[@]+"${serve[@]}"} >"$tree/dev.log" 2>&1 &
  else
    # The terminal's shell would start scripts/dev with INT in place.
    ORVANEL_DEV_CH_PORT=$ch_port ORVANEL_ADDR=127.0.0.1:$engine_port \
      env --default-signal=INT "$tree/scripts/dev" --no-sample ${serve[@]+"${serve[@]}"} >"$tree/dev.log" 2>&1 &
  fi
  dev_pid=$!
  wait_until 120 'curl -sfk -o /dev/null "$scheme://127.0.0.1:$engine_port/" || ! kill -0 "$dev_pid" 2>/dev/null' || true
  curl -sfk -o /dev/null "$scheme://127.0.0.1:$engine_port/" || { echo "$sig: the engine did not start"; cat "$tree/dev.log"; exit 1; }
  grep -q "^dev: the engine listens on $scheme://127.0.0.1:$engine_port/" "$tree/dev.log" ||
    { echo "$sig ($how $tls): the address printed is not $scheme://"; grep "listens on" "$tree/dev.log"; exit 1; }
  pids=$(descendants "$dev_pid")
  # A development engine does not ask the release service unless asked to.
  local engines=0
  for p in $pids; do
    if tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q "orvanel serve"; then
      engines=$((engines + 1))
      tr '\0' '\n' <"/proc/$p/environ" | grep -qx ORVANEL_UPDATE_CHECK=dev ||
        { echo "$sig: the engine runs without ORVANEL_UPDATE_CHECK=dev"; exit 1; }
    fi
  done
  [ "$engines" = 1 ] || { echo "$sig: $engines engine processes under scripts/dev"; exit 1; }
  left=$pids
  if [ "$how" = group ]; then
    kill "-$sig" -- "-$(cat "$tree/pgid")"
  else
    kill "-$sig" "$dev_pid"
  fi
  # The engine's own shutdown takes up to 20 s; two minutes mean it hangs.
  wait_until 120 '! kill -0 "$dev_pid" 2>/dev/null' 2>/dev/null || true
  if kill -0 "$dev_pid" 2>/dev/null; then
    echo "$sig ($how): scripts/dev is still running two minutes after kill -$sig"
    tail -20 "$tree/dev.log"
    exit 1
  fi
  wait "$dev_pid" || rc=$?
  dev_pid=""
  for p in $pids; do
    # An ended child not yet reaped by its new parent counts as ended, and
    # so does one that is gone by the time ps looks.
    st=$(ps -o stat=,pid=,args= -p "$p" 2>/dev/null || true)
    if [ -n "$st" ] && [[ "$st" != Z* ]]; then
      echo "$sig: left running after scripts/dev ended: $st"
      exit 1
    fi
  done
  left=""
  if curl -sf -o /dev/null "http://127.0.0.1:$ch_port/ping"; then
    echo "$sig: the ClickHouse stand-in still answers"
    exit 1
  fi
  grep -q '"msg":"stopped"\|msg=stopped\|stopped' "$tree/dev.log" || true
  echo "$sig ($how): scripts/dev ended (status $rc) with the engine and the stand-ins"
}

run_and_signal INT
run_and_signal TERM
run_and_signal INT group
run_and_signal TERM process tls
