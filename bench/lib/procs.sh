# shellcheck shell=bash
# Process and scratch-directory helpers for the benchmark scripts, sourced by them.

# bench_scratch [MKTEMP_ARGS...]: makes the scratch directory `tmp`, starts the list `pids` of
# background processes, and sets the traps that, on exit, stop every process in `pids` by PID
# (newest first) and remove `tmp`. A script with more to stop first defines `cleanup_first`.
bench_scratch() {
  tmp=$(mktemp -d "$@")
  pids=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
bench_cleanup() {
  if declare -F cleanup_first >/dev/null; then cleanup_first; fi
  stop_pids
  rm -rf "$tmp"
}

# stop_pids: stops every process in `pids` by PID, newest first, and waits for each.
stop_pids() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
}

# run CMD...: runs a command in the background, remembered for the clean-up while it runs, and waits
# for it; returns its exit code.
run() {
  "$@" &
  local p=$! rc=0
  pids+=("$p")
  wait "$p" || rc=$?
  unset 'pids[-1]'
  return "$rc"
}

# want_descriptors N: raises the open-file limit to N where the hard limit allows, else to the hard
# limit with a warning.
want_descriptors() {
  if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$1" ]; then
    ulimit -n "$1" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
    [ "$(ulimit -n)" -ge "$1" ] || echo "warning: only $(ulimit -n) open files allowed, $1 wanted" >&2
  fi
}

# wait_listen PORT PID: returns once something listens on TCP PORT; ends the script (with the logs
# in `tmp`) should PID end first or nothing listen in 10 s.
wait_listen() { # PORT PID
  for _ in $(seq 400); do
    kill -0 "$2" 2>/dev/null || { echo "process $2 ended before listening on $1" >&2; cat "$tmp"/*.log >&2 || true; exit 1; }
    [ -n "$(ss -Hltn "sport = :$1")" ] && return 0
    sleep 0.025
  done
  echo "nothing listens on $1" >&2
  exit 1
}

# stop_driver_core PIDFILE BINARY: stops the core a benchmark driver started and recorded in
# PIDFILE, only while that PID still runs BINARY.
stop_driver_core() {
  local p
  [ -s "$1" ] || return 0
  p=$(cat "$1")
  if [ "$(readlink -f "/proc/$p/exe" 2>/dev/null)" = "$2" ]; then kill "$p" 2>/dev/null || true; fi
}
