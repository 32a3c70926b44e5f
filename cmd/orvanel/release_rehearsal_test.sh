#!/usr/bin/env bash
# A release as its owner makes one, and a host that takes it: a clone of the
# checkout's commit gets a fresh release key in internal/releasekey/release.pub,
# is committed and tagged v1.9.1, and the engine is built from that tag as
# 1.9.1 (the compiler cache makes that a relink); that engine signs its own
# release directory, an outside verifier checks it, and a build with local
# changes is refused. The same engine, which trusts the key, then fetches the
# release over HTTPS from the loopback release channel: killed (SIGKILL)
# mid-download it leaves only its temporary file, a run after it stages, a
# second says "staged already", and a staged copy with one byte changed is
# downloaded again.
#   cmd/orvanel/release_rehearsal_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib.sh"
build=${1:?usage: release_rehearsal_test.sh BUILD_DIR}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
orvanel=$build/cmd/orvanel/orvanel
[ -x "$orvanel" ] || { echo "SKIP: orvanel is not built"; exit 77; }
for tool in git ccache cmake ninja sha256sum curl; do
  command -v "$tool" >/dev/null || { echo "SKIP: needs $tool"; exit 77; }
done
git -C "$root" rev-parse -q --verify HEAD >/dev/null || { echo "SKIP: $root is not a git checkout"; exit 77; }
# Debian's python3, whose packages (python3-trustme, python3-cryptography) the channel and the verifier use.
py=/usr/bin/python3
"$py" -c 'import trustme, cryptography' 2>/dev/null || { echo "SKIP: needs python3-trustme and python3-cryptography"; exit 77; }

work=$(mktemp -d "${ORVANEL_TEST_TMP:-/tmp}/release-rehearsal.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
expect_in() { grep -qF -- "$2" "$1" || { echo "--- $1:"; cat "$1"; fail "$1 lacks: $2"; }; }

# The owner's key, put in the tree, committed and tagged.
src=$work/src
git clone -q "$root" "$src"
for dep in .deps scripts/npm/node_modules; do
  [ -e "$root/$dep" ] && ln -s "$(cd "$root/$dep" && pwd -P)" "$src/$dep"
done
"$orvanel" release keygen --out "$work/k" >/dev/null
cp "$work/k.pub" "$src/internal/releasekey/release.pub"
g() { git -C "$src" -c user.name=release -c user.email=release@orvanel.test "$@"; }
g commit -qam "release 1.9.1"
g tag v1.9.1

# Built from the tag as 1.9.1, with the main build's flags (so the cache has
# every object), without the benchmarks. Up to eight jobs: a cache that has
# lost the objects (a change of flags, an evicted cache) costs a whole build,
# which at two jobs beside the other tests outlasts the test's 900 s.
cores=$(nproc)
jobs=${ORVANEL_JOBS:-$((cores < 8 ? cores : 8))}
# Paths relative to the clone: a base folder inherited from the caller (its
# own checkout, as a developer's shell has it) leaves the clone's paths
# absolute, so no object is found in the cache and the relink becomes a
# whole build, which on a loaded machine outlasts the 900 s.
export CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
opt=$(sed -n 's/^ORVANEL_OPT_FLAGS:STRING=//p' "$build/CMakeCache.txt")
cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANEL_BUILD_BENCH=OFF \
  -DORVANEL_OPT_FLAGS="${opt:--O2 -g1}" -DORVANEL_VERSION=1.9.1 >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "the tagged tree does not configure"; }
(cd "$src" && ORVANEL_JOBS=$jobs ORVANEL_FUZZ_BUILD=0 ORVANEL_BUILD_DIR=build scripts/build orvanel) \
  >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; fail "the tagged tree does not build"; }
engine=$src/build/cmd/orvanel/orvanel
"$engine" release key >"$work/key.out"
expect_in "$work/key.out" "$(cat "$work/k.pub")"

# The release directory, signed by the engine it holds, in the checkout.
dist=$work/dist
mkdir "$dist"
cp "$engine" "$dist/orvanel-linux-amd64"
printf '## Upgrading\nNothing to do first.\n' >"$dist/NOTES.md"
(cd "$dist" && sha256sum orvanel-linux-amd64 >SHA256SUMS)
(cd "$src" && "$engine" release sign --dir "$dist" --version 1.9.1 --min-version 1.9.0 --key "$work/k") \
  >"$work/sign.out" 2>&1 || { cat "$work/sign.out"; fail "sign refused the tagged build"; }
expect_in "$work/sign.out" "wrote $dist/manifest.json: 1.9.1 for hosts on 1.9.0 or later, signed until "
"$engine" release verify --dir "$dist" --pub "$work/k.pub" >"$work/verify.out"
[ "$(wc -l <"$work/verify.out")" = 3 ] || { cat "$work/verify.out"; fail "verify printed no three lines"; }
expect_in "$work/verify.out" "manifest.json: release 1.9.1 for hosts on 1.9.0 or later, signed until "
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "sha256sum -c"
"$py" - "$dist" "$work/k.pub" <<'EOF' || fail "the outside verifier refused the release"
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
d, pub = sys.argv[1], sys.argv[2]
k = Ed25519PublicKey.from_public_bytes(bytes.fromhex(open(pub).read().strip()))
k.verify(base64.b64decode(open(d + "/SHA256SUMS.sig").read()), open(d + "/SHA256SUMS", "rb").read())
m = json.load(open(d + "/manifest.json"))
def sec(t):
    return t.split(".")[0].rstrip("Z") + "Z"
lines = ["orvanel-release-v2", m["version"], m.get("released", ""), sec(m["signed"]), m.get("min_version", ""),
         sec(m["not_after"]) if "not_after" in m else "", hashlib.sha256(m.get("notes", "").encode()).hexdigest()]
lines += [f["sha256"].lower() + "  " + f["name"] for f in sorted(m["files"], key=lambda f: f["name"].encode())]
k.verify(base64.b64decode(m["signature"]), "\n".join(lines).encode())
EOF
# Another version than the build's is refused.
if (cd "$src" && "$engine" release sign --dir "$dist" --version 1.9.2 --min-version 1.9.0 --key "$work/k") \
  >"$work/other.out" 2>&1; then
  fail "sign took a build of 1.9.1 as 1.9.2"
fi
expect_in "$work/other.out" 'was not built as 1.9.2 (its build information says version "1.9.1")'

# A build of the tag with a change in the tree is refused.
mkdir "$work/dirty"
cp "$dist/NOTES.md" "$work/dirty/"
echo "a local change" >>"$src/README.md"
rm "$engine"
(cd "$src" && ORVANEL_JOBS=$jobs ORVANEL_FUZZ_BUILD=0 ORVANEL_BUILD_DIR=build scripts/build orvanel) \
  >>"$work/build.log" 2>&1 || fail "the changed tree does not build"
cp "$engine" "$work/dirty/orvanel-linux-amd64"
(cd "$work/dirty" && sha256sum orvanel-linux-amd64 >SHA256SUMS)
if (cd "$src" && "$engine" release sign --dir "$work/dirty" --version 1.9.1 --min-version 1.9.0 --key "$work/k") \
  >"$work/dirty.out" 2>&1; then
  fail "sign took a build with local changes"
fi
expect_in "$work/dirty.out" 'does not say it was built from a clean checkout ('
expect_in "$work/dirty.out" 'modified "true"); build it from the tag, with nothing changed'
[ ! -e "$work/dirty/SHA256SUMS.sig" ] || fail "a refused sign wrote SHA256SUMS.sig"
g checkout -q -- README.md
engine=$work/orvanel-1.9.1
cp "$dist/orvanel-linux-amd64" "$engine"

# The channel serves the signed release over HTTPS.
chan=$work/channel
mkdir -p "$chan/1.9.1" "$work/tls"
cp "$dist/manifest.json" "$dist/orvanel-linux-amd64" "$chan/1.9.1/"
echo 1.9.1 >"$chan/latest"
port=$("$py" "$root/scripts/free_port.py")
tied "$py" "$root/internal/release/testdata/release-channel.py" --port "$port" --dir "$chan" --tls "$work/tls" \
  >"$work/channel.log" 2>&1 &
pids+=($!)
wait_until 120 '[ -s "$work/tls/ca.pem" ] && curl -fsS --cacert "$work/tls/ca.pem" "https://127.0.0.1:$port/-/log" >/dev/null 2>&1' ||
  { cat "$work/channel.log"; fail "the release channel did not start on 127.0.0.1:$port"; }
mode() { curl -fsS --cacert "$work/tls/ca.pem" -X PUT --data "$1" "https://127.0.0.1:$port/-/mode" >/dev/null; }
mode '{}' || { cat "$work/channel.log"; fail "the release channel did not start"; }
# The engine trusts the channel's CA through its outbound settings.
data=$work/data
mkdir -p "$data"
"$py" -c 'import json, sys; print(json.dumps({"ca_bundle": open(sys.argv[1]).read()}))' "$work/tls/ca.pem" \
  >"$data/egress.json"
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/master.key"
chmod 0400 "$work/master.key"
hostroot=$work/host
ups=$hostroot/var/lib/orvanel/upgrades
fetch() {
  env ORVANEL_RELEASE_SERVER="https://127.0.0.1:$port" ORVANEL_DATA="$data" ORVANEL_MASTER_KEY="$work/master.key" \
    ORVANEL_CH_DSN=http://127.0.0.1:1 TMPDIR="$work" "$engine" upgrade fetch --root "$hostroot" --version 1.9.1 "$@"
}

# Killed mid-download: only the temporary file is left, and nothing is listed.
size=$(stat -c %s "$dist/orvanel-linux-amd64")
mode "{\"stall_after\": $((size / 2))}"
fetch >"$work/killed.out" 2>&1 &
fpid=$!
half=""
# half_way: sets half to a temporary file past a quarter of the build.
half_way() {
  local f
  for f in "$ups"/.incoming-*; do
    [ -f "$f" ] && [ "$(stat -c %s "$f")" -ge $((size / 4)) ] && half=$f
  done
  [ -n "$half" ]
}
wait_until 120 half_way || true
kill -KILL "$fpid" 2>/dev/null || true
wait "$fpid" 2>/dev/null || true
[ -n "$half" ] || { cat "$work/killed.out"; fail "the download never got half way"; }
[ "$(ls -A "$ups")" = "$(basename "$half")" ] || { ls -la "$ups"; fail "more than the temporary file was left"; }
"$engine" upgrade staged --root "$hostroot" --json >"$work/staged.json"
[ "$(tr -d ' \n' <"$work/staged.json")" = "[]" ] || fail "a killed download is listed: $(cat "$work/staged.json")"

# Then a whole run stages it, with its three steps and its tenths.
mode '{}'
fetch >"$work/fetch.out" 2>&1 || { cat "$work/fetch.out"; fail "the fetch after the kill failed"; }
for line in "==> [1/3] The release's manifest from https://127.0.0.1:$port" "==> [2/3] Downloading orvanel-linux-amd64 (" \
  "    100% of " "==> [3/3] Verifying and staging" "    next: sudo orvanel upgrade --staged 1.9.1 --check"; do
  expect_in "$work/fetch.out" "$line"
done
[ "$(grep -c '^    [0-9]*% of ' "$work/fetch.out")" -ge 9 ] || { cat "$work/fetch.out"; fail "fewer than nine progress lines"; }
cmp -s "$ups/1.9.1/orvanel" "$dist/orvanel-linux-amd64" || fail "the staged engine is not the release's"
fetch >"$work/again.out" 2>&1 || fail "the second fetch failed"
expect_in "$work/again.out" "staged already ("
# One byte changed in the staged copy: downloaded again.
printf 'X' | dd of="$ups/1.9.1/orvanel" bs=1 seek=1000 conv=notrunc status=none
fetch >"$work/changed.out" 2>&1 || { cat "$work/changed.out"; fail "the fetch over a changed copy failed"; }
expect_in "$work/changed.out" "    100% of "
cmp -s "$ups/1.9.1/orvanel" "$dist/orvanel-linux-amd64" || fail "the changed copy was not replaced"
"$engine" upgrade staged --root "$hostroot" >"$work/list.out"
[ "$(wc -l <"$work/list.out")" = 1 ] || { cat "$work/list.out"; fail "upgrade staged lists more than 1.9.1"; }
expect_in "$work/list.out" "1.9.1 "
echo "release rehearsal: signed from the tag, refused with changes, fetched over HTTPS after a kill: ok"
