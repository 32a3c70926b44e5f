#!/bin/bash
# The fake systemctl keeps what systemd keeps when the caller of a restart is
# killed part way (an upgrade killed between its lines): the unit ends
# running, never stopped between the restart's stop and its start. Runs in a
# mount namespace of its own over /run and /etc/systemd/system; 77 when it
# cannot make one.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../scripts/lib.sh
. "$here/../../../scripts/lib.sh"
if [ "${FAKE_SYSTEMCTL_INSIDE:-}" != 1 ]; then
  FAKE_SYSTEMCTL_INSIDE=1 exec unshare -m "$0" "$@" 2>&1 || exit 77
fi
mount -t tmpfs none /run 2>/dev/null || exit 77
mkdir -p /etc/systemd/system
mount -t tmpfs none /etc/systemd/system
sysctl="$here/fake-systemd/systemctl"
# A service that takes a second to stop: the caller is killed in that second.
cat >/etc/systemd/system/slow.service <<'UNIT'
[Service]
ExecStart=/bin/sh -c 'trap "sleep 1; exit 0" TERM; while :; do sleep 0.1; done'
UNIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for round in 1 2 3; do
  "$sysctl" start slow
  first=$(cat /run/fake-systemd/slow.service.pid)
  # The caller in a process group of its own, killed with it while the
  # restart's stop waits.
  setsid "$sysctl" restart slow &
  caller=$!
  sleep 0.4
  kill -9 -- "-$caller" 2>/dev/null || kill -9 "$caller"
  wait "$caller" 2>/dev/null || true
  # A restart ends within its stop's own bound (the kill after three
  # seconds, then the start), far inside the default wait.
  restarted() { [ "$("$sysctl" is-active slow)" = active ] && [ "$(cat /run/fake-systemd/slow.service.pid)" != "$first" ]; }
  wait_until 120 restarted ||
    fail "round $round: the restart whose caller was killed left slow.service $("$sysctl" is-active slow || true)"
  "$sysctl" stop slow
  [ "$("$sysctl" is-active slow || true)" = inactive ] || fail "round $round: stop left slow.service $("$sysctl" is-active slow || true)"
done
echo "ok: a restart whose caller is killed part way ends with the unit running"
