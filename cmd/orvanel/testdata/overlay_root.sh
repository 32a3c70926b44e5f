# Sourced by the sandboxes. overlay_root WORK DIR... puts each DIR under an
# overlay whose upper layer lies on a tmpfs at WORK/ov: what is written
# there stays in this mount namespace and goes with it, and the host's own
# DIR is never written. Call it in a mount namespace of its own whose mounts
# are private (unshare -m).
overlay_root() {
  ov=$1/ov
  shift
  mkdir -p "$ov" && mount -t tmpfs tmpfs "$ov" || return 1
  for ov_dir; do
    ov_name=$(echo "$ov_dir" | tr / _)
    mkdir "$ov/u$ov_name" "$ov/w$ov_name" || return 1
    mount -t overlay overlay -o "lowerdir=$ov_dir,upperdir=$ov/u$ov_name,workdir=$ov/w$ov_name" "$ov_dir" || return 1
  done
}

# sandbox_ids FIRST LAST: the system accounts useradd makes here take their
# uids and gids from FIRST..LAST (a block testutil::HeldIds holds for the
# test), not from the top of the range, where an id may be held by a
# process outside (userdel refuses an account whose uid any process of the
# machine runs as). Call it once /etc is an overlay.
sandbox_ids() {
  [ -n "$1" ] && [ -n "$2" ] || return 1
  sed -i '/^[[:space:]]*SYS_[UG]ID_M[AI][XN][[:space:]]/d' /etc/login.defs || return 1
  printf 'SYS_UID_MIN %s\nSYS_UID_MAX %s\nSYS_GID_MIN %s\nSYS_GID_MAX %s\n' "$1" "$2" "$1" "$2" >>/etc/login.defs
}
