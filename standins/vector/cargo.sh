#!/usr/bin/env bash
# cargo.sh TARGET_DIR CARGO [--out FILE] ARGS...: cargo ARGS on a copy of this
# crate kept in TARGET_DIR, then (with --out) the executable of the profile
# ARGS name (--release, or --profile NAME) copied to FILE. Cargo keys a local
# crate's build by its path, so every fresh clone built the crate again (some
# 70 s of processor) beside a warm target folder; the copy keeps one path, and
# its files keep their times while their contents do not change. One build at
# a time per target folder.
set -euo pipefail
target=$1 cargo=$2
shift 2
out=""
if [ "${1:-}" = --out ]; then
  out=$2
  shift 2
fi
here=$(cd "$(dirname "$0")" && pwd)
copy=$target/crate
mkdir -p "$copy"
exec 9>"$target/crate.lock"
flock 9
parts=(Cargo.toml Cargo.lock src)
(cd "$here" && find "${parts[@]}" -type f) | while IFS= read -r f; do
  if ! cmp -s "$here/$f" "$copy/$f"; then
    mkdir -p "$(dirname "$copy/$f")"
    cp "$here/$f" "$copy/$f"
  fi
done
(cd "$copy" && find "${parts[@]}" -type f 2>/dev/null || true) | while IFS= read -r f; do
  [ -e "$here/$f" ] || rm -f "$copy/$f"
done
# zstd and Oniguruma from Debian's packages rather than their vendored C
# compiled again in every cold target folder: on two cores their build
# scripts took 36 and 12 s of the crate's build, one after the other. The
# grok examples give the same results, and encode_zstd the same bytes as
# with the crate's own zstd (a frame any zstd reads either way). Where
# scripts/setup has not put them yet, the vendored copies build as before.
if command -v pkg-config >/dev/null; then
  pkg-config --exists libzstd && export ZSTD_SYS_USE_PKG_CONFIG=1
  pkg-config --exists oniguruma && export RUSTONIG_SYSTEM_LIBONIG=1
fi
CARGO_TARGET_DIR=$target "$cargo" "$@" --manifest-path "$copy/Cargo.toml"
if [ -n "$out" ]; then
  # The profile's folder: release for --release, else --profile's name.
  dir=release
  for ((i = 1; i < $#; i++)); do
    if [ "${!i}" = --profile ]; then
      j=$((i + 1))
      dir=${!j}
    fi
  done
  cmp -s "$target/$dir/vector" "$out" || cp "$target/$dir/vector" "$out"
fi
