#!/usr/bin/env bash
# Opening a bundle's file: `orvanel serve` prepares a support bundle of
# SIZE_MB (60) MiB of journal text (a journalctl stand-in on PATH gives it,
# orvanel.service's entry a sixth of it), then GET
# /api/support/bundle/{token}/file?name=journal/orvanel.service.log against
# `tar -xzOf` of the same member of the same bundle, one of each a round for
# ROUNDS rounds (5), with the ratio line of the rounds and the best of each
# (tar --occurrence=1, which stops at the member, shown beside). Goal: the
# route at most 1.5x tar.
#   bench/support/support_file_bench.sh [build-dir]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/cmd/orvanel/orvanel
[ -x "$bin" ] || { echo "build orvanel first (scripts/build orvanel)"; exit 1; }
# An installed host's bundle comes from the helper; this one is built in the engine.
[ -e /var/lib/orvanel/state.json ] && { echo "this host has orvanel installed: run elsewhere"; exit 77; }
export ORVANEL_CHDB_LIBRARY=${ORVANEL_CHDB_LIBRARY:-$root/.deps/chdb/libchdb.so}
. "$root/scripts/lib.sh"
cd "$root"
size_mb=${SIZE_MB:-60}
rounds=${ROUNDS:-5}

engine_work
engine_fixture "$work" "$bin"
unset ORVANEL_ROOT
mkdir -p "$work/bin" "$work/journal"
python3 - "$work/journal" "$size_mb" <<'PY'
import base64, os, sys
out, size = sys.argv[1], int(sys.argv[2]) << 20
units = {"orvanel.service": size // 6}
rest = ["orvanel-helper.service", "orvanel-vector.service", "orvanel-clickhouse.service", "orvanel-backup.service"]
for u in rest: units[u] = (size - size // 6) // len(rest)
for u, n in units.items():
    with open(f"{out}/{u}", "w") as f:
        done, i = 0, 0
        while done < n:
            line = f"2025-06-01T00:{i // 60 % 60:02d}:{i % 60:02d}+0000 host {u.split('.')[0]}[4242]: " \
                   f"request {i} done in {i % 977} ms id={base64.b32encode(os.urandom(45)).decode().lower()}\n"
            f.write(line)
            done += len(line)
            i += 1
PY
cat >"$work/bin/journalctl" <<J
#!/bin/sh
# The journal of the unit after -u, from the bench's files.
cat "$work/journal/\$2"
J
chmod +x "$work/bin/journalctl"
PATH=$work/bin:$PATH serve_engine "$work" "$bin"
E=http://127.0.0.1:$engine_port
cookie=$(engine_session "$E")
h=(-H "Cookie: orvanel_session=$cookie" -H 'X-Orvanel-Client: web')
code=$(curl -sS -o "$work/prepared" -w '%{http_code}' "${h[@]}" -H 'Content-Type: application/json' \
  --data '{"since":"24h","parts":["logs"]}' "$E/api/support/prepare")
[ "$code" = 200 ] || { echo "prepare answered $code: $(head -c 300 "$work/prepared")"; exit 1; }
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$work/prepared")
bundle=$(find "$ORVANEL_DATA" -name '*.tar.gz' -newer "$work/bin/journalctl" | head -n 1)
[ -n "$bundle" ] || { echo "no bundle under $ORVANEL_DATA"; exit 1; }
member=journal/orvanel.service.log
tarname=$(tar -tzf "$bundle" | awk -v m="$member" '!n && substr($0, length($0) - length(m) + 1) == m {print; n = 1}')
[ -n "$tarname" ] || { echo "the bundle has no $member"; exit 1; }
url="$E/api/support/bundle/$token/file?name=$member"

t() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); awk -v s="$s" -v e="$e" 'BEGIN {printf "%.4f", e - s}'; }
viaroute() { curl -fsS "${h[@]}" -o "$work/got" "$url"; }
viatar() { tar -xzOf "$bundle" "$tarname" >"$work/want"; }
# tar reads on to the archive's end; told the first one will do, it stops there.
viafirst() { tar -xzOf "$bundle" --occurrence=1 "$tarname" >"$work/want"; }
viaroute; viatar
cmp -s "$work/got" "$work/want" || { echo "the route's text is not tar's"; exit 1; }
best_r=; best_t=; best_f=
: >"$work/rounds"
for _ in $(seq "$rounds"); do
  r=$(t viaroute); x=$(t viatar); y=$(t viafirst)
  echo "$r $x" >>"$work/rounds"
  best_f=$(awk -v a="$y" -v b="${best_f:-$y}" 'BEGIN {print (a < b ? a : b)}')
  best_r=$(awk -v a="$r" -v b="${best_r:-$r}" 'BEGIN {print (a < b ? a : b)}')
  best_t=$(awk -v a="$x" -v b="${best_t:-$x}" 'BEGIN {print (a < b ? a : b)}')
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "bundle $(( $(stat -c %s "$bundle") >> 20 )) MiB, member $(( $(stat -c %s "$work/want") >> 10 )) KiB"
printf '%-36s %8s s\n' "tar -xzOf" "$best_t" "tar -xzOf --occurrence=1" "$best_f"
printf '%-36s %8s s  %.2fx tar\n' "GET /api/support/bundle/{token}/file" "$best_r" \
  "$(awk -v a="$best_r" -v b="$best_t" 'BEGIN {print a / b}')"
printf '%-36s %8s    %.2fx tar --occurrence=1\n' "" "" "$(awk -v a="$best_r" -v b="$best_f" 'BEGIN {print a / b}')"
awk -v what="support bundle file route/tar -xzOf" -f "$root/bench/ratio_line.awk" "$work/rounds"
