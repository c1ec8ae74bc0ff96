# Sourced by scripts/test and .ci/run: `step NAME COMMAND...` runs COMMAND and
# then prints one line with its wall time, so a log says where the time went.
# A failing command's line says so, and its exit code is the step's.
step() {
  local name="$1" started=$SECONDS rc=0
  shift
  "$@" || rc=$?
  if [ "$rc" -eq 0 ]; then
    printf 'step: %-28s %5d s\n' "$name" $((SECONDS - started))
  else
    printf 'step: %-28s %5d s  (failed, exit %d)\n' "$name" $((SECONDS - started)) "$rc"
  fi
  return "$rc"
}
# `quietly COMMAND...`: COMMAND with its standard output dropped (a step's own
# line is still printed).
quietly() { "$@" >/dev/null; }
