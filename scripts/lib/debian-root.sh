# Shell functions for a minimal Debian 12 root, shared by scripts/fresh-machine.sh and
# scripts/container-test.sh. Source it; it needs debootstrap (scripts/install-deps.sh).

# The Debian mirror of the host's apt sources (deb822 or one-line form), else deb.debian.org.
host_mirror() {
  local uri
  uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  if [ -z "$uri" ]; then
    uri=$(awk '$1 == "deb" && $3 ~ /^bookworm$/ { print $2; exit }' /etc/apt/sources.list \
      /etc/apt/sources.list.d/*.list 2>/dev/null || true)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

# make_debian_root DIR: debootstraps a minimal Debian 12 (variant minbase) into DIR, from the
# host's mirror, with its output in DIR.log beside it.
make_debian_root() {
  local dir=$1 mirror
  mirror=$(host_mirror)
  echo "debootstrap --variant=minbase bookworm $dir $mirror" >&2
  if ! debootstrap --variant=minbase bookworm "$dir" "$mirror" >"$dir.log" 2>&1; then
    tail -n 20 "$dir.log" >&2
    echo "debootstrap failed; its log: $dir.log" >&2
    return 1
  fi
}
