# Sourced by the scripts: steps that say what they do and how long they took.
#
#   step "corvane setup" "building the wheel" command args...
#
# prints "corvane setup: building the wheel ..." before the command and
# "corvane setup: building the wheel: done in 12 s" (or "failed after") when
# it ends; the command's status is returned.
step() {
  local who=$1 what=$2; shift 2
  local start=$SECONDS status=0
  echo "$who: $what ..." >&2
  "$@" || status=$?
  if ((status)); then
    echo "$who: $what: failed after $((SECONDS - start)) s" >&2
  else
    echo "$who: $what: done in $((SECONDS - start)) s" >&2
  fi
  return $status
}
