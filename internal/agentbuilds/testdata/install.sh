#!/bin/sh
# Installs the Orvanel collection agent from this folder as a service
# (systemd, OpenRC or launchd), enrolls it with the engine named in
# agent.json and starts it. Run it as root: sudo ./install.sh
#
# Through a proxy: --proxy http://proxy:8080 (sudo drops the proxy variables
# of your shell, so the agent needs it said), --proxy system for the
# system's proxy, or --proxy none to go direct. It goes into agent.json;
# "orvanel-agent proxy set" changes it later.
set -eu
cd "$(dirname "$0")"
if [ "$(id -u)" != 0 ]; then
  echo "install.sh: run it as root: sudo ./install.sh" >&2
  exit 1
fi
exec ./orvanel-agent install --config ./agent.json "$@"
