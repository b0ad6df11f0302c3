# Sourced by the scripts: steps that say what they do and how long they took.
#
#   step "corvane setup" "building the wheel" command args...
#
# prints "corvane setup: building the wheel ..." before the command and
# "corvane setup: building the wheel: done in 12 s" (or "failed after") when
# it ends; the command's status is returned. While the command runs, a line
# every CORVANE_PROGRESS_SECONDS seconds (default 10; 0: none) says that it
# still runs and for how long, so that a long step is never silent.
step() {
  local who=$1 what=$2; shift 2
  local start=$SECONDS status=0 ticker="" every=${CORVANE_PROGRESS_SECONDS:-10}
  echo "$who: $what ..." >&2
  if ((every > 0)); then
    (
      nap=""
      trap '[ -n "$nap" ] && kill "$nap" 2>/dev/null; exit 0' TERM
      while :; do
        sleep "$every" &
        nap=$!
        wait "$nap"
        echo "$who: $what: still running, $((SECONDS - start)) s so far" >&2
      done
    ) &
    ticker=$!
  fi
  "$@" || status=$?
  if [ -n "$ticker" ]; then
    kill "$ticker" 2>/dev/null || true
    wait "$ticker" 2>/dev/null || true
  fi
  if ((status)); then
    echo "$who: $what: failed after $((SECONDS - start)) s" >&2
  else
    echo "$who: $what: done in $((SECONDS - start)) s" >&2
  fi
  return $status
}
