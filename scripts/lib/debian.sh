# Sourced by the shell scripts: installs the Debian packages they need (the
# Python scripts have scripts/lib/debian.py, which takes the same lock).
#
#   need_debian_packages "corvane setup" pkg...
#
# Installs, through apt-get, those of the packages that are not installed;
# as root directly, else through sudo. Without either it names the missing
# packages and ends the script (status 1). The first word is how the
# messages begin.
need_debian_packages() {
  local who=$1; shift
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local as_root=()
  if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null; then as_root=(sudo); else
      echo "$who: please install these Debian packages first: ${missing[*]}" >&2; exit 1
    fi
  fi
  # The scripts may run at once (scripts/test runs several): one apt-get at a
  # time, through a lock; what another installed meanwhile is not asked for.
  (
    flock 9
    local still=()
    for p in "${missing[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || still+=("$p")
    done
    ((${#still[@]})) || exit 0
    echo "$who: installing ${still[*]}" >&2
    "${as_root[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${still[@]}" >/dev/null
  ) 9>"${TMPDIR:-/tmp}/corvane-apt.lock"
}
