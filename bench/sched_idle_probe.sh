#!/bin/bash
# How much of one busy core a thread that was given up on still takes, by the way its
# priority is lowered: a normal busy loop and a lowered one, each in a session of its
# own (as the server and the user's other work are, with the kernel's automatic grouping
# of sessions), both pinned to one core. Prints the lowered loop's share of the core.
# Usage: bench/sched_idle_probe.sh [core] [seconds]
set -euo pipefail
core=${1:-$(($(nproc) - 1))}
seconds=${2:-5}
echo "autogroup: $(cat /proc/sys/kernel/sched_autogroup_enabled 2>/dev/null || echo unknown), core $core, ${seconds} s"

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# $1: label; $2: "own" (each loop in a session of its own) or "same" (one session); the
# rest: the command that lowers the second loop.
measure() {
    local label=$1 session=$2; shift 2
    local apart=setsid
    [ "$session" = same ] && apart=env
    $apart taskset -c "$core" bash -c 'while :; do :; done' &
    local normal=$!
    $apart taskset -c "$core" "$@" bash -c 'while :; do :; done' &
    local lowered=$!
    sleep 0.5
    local n0 l0 n1 l1
    n0=$(ticks $normal); l0=$(ticks $lowered)
    sleep "$seconds"
    n1=$(ticks $normal); l1=$(ticks $lowered)
    kill $normal $lowered
    wait $normal $lowered 2>/dev/null || true
    awk -v label="$label" -v n=$((n1 - n0)) -v l=$((l1 - l0)) \
        'BEGIN { printf "%-28s lowered loop %5.1f %% of the core (normal loop %5.1f %%)\n", label, 100 * l / (n + l), 100 * n / (n + l) }'
}

for session in own same; do
    measure "nice 19, $session session" $session nice -n 19
    measure "SCHED_IDLE, $session session" $session chrt --idle 0
    measure "normal, $session session" $session env
done
