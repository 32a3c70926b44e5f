#!/usr/bin/env bash
# Configures the agent-only tree (as scripts/dist-agent does) in a folder of
# its own and checks that the agent's link line names no library the tree
# leaves out: a configure, no build.
#   scripts/agent_only_check.sh CMAKE SOURCE FOLDER
set -euo pipefail
cmake=$1 src=$2 dir=$3
rm -rf "$dir"
if ! "$cmake" -S "$src" -B "$dir" -G Ninja -DORVANEL_AGENT_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir.log" 2>&1; then
  cat "$dir.log"
  echo "agent_only_check: the agent-only tree does not configure"
  exit 1
fi
if grep -o -- ' -lorvanel_[a-z0-9_]*' "$dir/build.ninja" | sort -u | grep .; then
  echo "agent_only_check: the agent links a package the agent-only tree leaves out"
  exit 1
fi
rm -rf "$dir" "$dir.log"
echo "agent_only_check: the agent-only tree configures and links only its own packages"
