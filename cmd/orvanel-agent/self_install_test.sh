#!/usr/bin/env bash
# The agent's own install puts the program that runs in place, also once the
# file it was started from was replaced or removed while it ran (a package
# update, a rebuild): the program itself, as root, in a private mount
# namespace (tmpfs /run with systemd's folder, /etc under an overlay), with
# stand-ins for systemctl, id, useradd and chown. The service manager's first
# question (systemctl is-system-running) replaces or removes the file. The
# enrollment after it fails (no engine), as it may: the program is placed by
# then.
#   cmd/orvanel-agent/self_install_test.sh AGENT
set -uo pipefail
agent=$1
if [ "$(id -u)" != 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "self_install_test: needs root and unshare -m"
  exit 77
fi
work=$(mktemp -d "${ORVANEL_TEST_TMP:-/tmp}/agent-self-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0

# run MODE: replaced|removed|kept.
run() {
  local mode=$1 w=$work/$1
  mkdir -p "$w/bin" "$w/stubs" "$w/etc-up" "$w/etc-work"
  cp "$agent" "$w/bin/orvanel-agent"
  cat >"$w/stubs/systemctl" <<S
#!/bin/sh
if [ "\$1" = is-system-running ]; then
  case $mode in
    replaced) printf '#!/bin/sh\nexit 3\n' >"$w/bin/new" && chmod 755 "$w/bin/new" && mv "$w/bin/new" "$w/bin/orvanel-agent" ;;
    removed) rm "$w/bin/orvanel-agent" ;;
  esac
  echo $mode >"$w/asked"
  echo running
fi
exit 0
S
  printf '#!/bin/sh\nexit 1\n' >"$w/stubs/id"
  printf '#!/bin/sh\nexit 0\n' >"$w/stubs/useradd"
  cp "$w/stubs/useradd" "$w/stubs/chown"
  chmod 755 "$w/stubs/"*
  echo '{"servers":["https://127.0.0.1:1"],"enroll_key":"qve_1"}' >"$w/package.json"
  unshare -m --propagation private sh -c "
    mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system &&
    mount -t overlay overlay -o lowerdir=/etc,upperdir=$w/etc-up,workdir=$w/etc-work /etc &&
    PATH=$w/stubs:\$PATH exec timeout 120 $w/bin/orvanel-agent install --config $w/package.json --root $w/opt --state $w/state" \
    >"$w/out" 2>&1
  local why=""
  if [ "$(cat "$w/asked" 2>/dev/null)" != "$mode" ]; then
    why="systemctl was not asked before the program was placed"
  elif ! grep -qx "program: $w/opt/current/orvanel-agent" "$w/out"; then
    why="the program was not placed"
  elif ! cmp -s "$w/opt/current/orvanel-agent" "$agent"; then
    why="$w/opt/current/orvanel-agent is not the program that ran ($(stat -c %s "$w/opt/current/orvanel-agent") bytes)"
  fi
  if [ -n "$why" ]; then
    echo "FAIL $mode: $why"
    sed 's/^/  /' "$w/out"
    failed=1
  else
    echo "ok $mode"
  fi
}

for mode in replaced removed kept; do run "$mode"; done
exit $failed
