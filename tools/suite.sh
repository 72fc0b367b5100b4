# Shared by tools/test.sh and tools/sanitize.sh (sourced, not run).

# Starts a virtual X display unless DISPLAY names one, and waits until it accepts
# connections: the X11 input tests skip themselves without a display. Stopped when
# the calling script exits.
start_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  command -v Xvfb >/dev/null || { echo "no Xvfb: the X11 tests will be skipped" >&2; return 0; }
  # Xvfb picks a free display itself and writes its number once it accepts connections:
  # a number chosen here could be taken by another run between the check and the start.
  local numberFile
  numberFile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$numberFile" >/dev/null 2>&1 &
  _xvfb_pid=$!
  trap 'kill "$_xvfb_pid" 2>/dev/null || true' EXIT
  local waited=0 n=""
  until n=$(sed -n 's/^\([0-9][0-9]*\)$/\1/p' "$numberFile") && [ -n "$n" ]; do
    if ! kill -0 "$_xvfb_pid" 2>/dev/null || [ "$waited" -ge 100 ]; then
      echo "Xvfb did not start: the X11 tests will be skipped" >&2
      rm -f "$numberFile"
      return 0
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  rm -f "$numberFile"
  export DISPLAY=":$n"
}

# Runs ctest in the build folder $1 with the further arguments, then lists the ten
# slowest tests; returns ctest's status (the list reads all its input: a reader
# that stops early would end the pipeline, and with it the script, on SIGPIPE).
run_ctest() {
  local dir=$1
  shift
  local log
  log=$(mktemp)
  local status=0
  ctest --test-dir "$dir" --output-on-failure "$@" | tee "$log" || status=$?
  echo
  echo "Slowest tests:"
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.+.* ([0-9.]+) sec$/\2 \1/p' "$log" |
    sort -rn | awk 'NR <= 10 { printf "  %8.2f s  %s\n", $1, $2 }'
  rm -f "$log"
  return "$status"
}
