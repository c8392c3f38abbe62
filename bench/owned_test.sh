#!/usr/bin/env bash
# run_owned (bench/owned.hpp) against the ways a benchmark ends: each case leaves a process in
# a session of its own holding the output pipe, as a browser does. Whatever the end, the guard
# exits with the benchmark's status, the reader of the output sees its end, and nothing of the
# case is left.
#   owned_test.sh <run_owned>
set -uo pipefail
guard=$1
tag=0.$$  # an extra argument of the leftover `sleep`, so only this run's leftovers are found
leftover="setsid sleep 900 $tag &"
failed=0

fail() {
  echo "FAIL: $*"
  failed=1
}

# Runs the guard (bound $2 s) on a script; the output's reader gives up after 60 s, which only
# happens when something still holds the pipe. Prints "<guard's status> <reader's status>".
owned() {
  "$guard" "$2" "$2" bash -c "$1" 2>/dev/null | timeout 60 cat >/dev/null
  echo "${PIPESTATUS[0]} ${PIPESTATUS[1]}"
}

# A leftover's command line ends in "900 … $tag": `sleep 900 $tag`, or the process the
# launcher below starts, which names a run's scratch directory before the tag.
no_leftover() {
  if pgrep -f "900 .*$tag\$" >/dev/null; then
    fail "$1: a leftover outlived the guard"
    pkill -KILL -f "900 .*$tag\$"
  fi
}

# A process outside every run that starts, for a run, a process naming the run's scratch
# directory (the directory it reads from the pipe): no descendant of the guard, in a session of
# its own, holding nothing of the run's output.
launches=$(mktemp -u "${TMPDIR:-/tmp}/owned-launches.XXXXXX")
mkfifo "$launches"
(
  while read -r dir <"$launches"; do
    setsid perl -e 'sleep 900' "$dir" "$tag" </dev/null >/dev/null 2>&1 &
  done
) &
launcher=$!
trap 'kill "$launcher" 2>/dev/null; rm -f "$launches"' EXIT
# The run asks for one and waits until it is there: on a loaded machine that can take seconds,
# and the case's bound is the limit.
outside="echo \$TMPDIR >$launches;"
outside+=" until pgrep -f \"^perl -e sleep 900 \$TMPDIR\" >/dev/null; do sleep 0.05; done"

# case | script | bound | expected status
while IFS='|' read -r name script bound expected; do
  started=$SECONDS
  read -r status reader < <(owned "$script" "$bound")
  [ "$status" = "$expected" ] || fail "$name: status $status, expected $expected"
  [ "$reader" = 0 ] || fail "$name: the output pipe stayed open"
  [ $((SECONDS - started)) -le $((bound + 30)) ] || fail "$name: took $((SECONDS - started)) s"
  no_leftover "$name"
done <<CASES
ends with a failure|$leftover echo row; exit 3|120|3
ends well|$leftover echo row|120|0
runs past its bound|$leftover sleep 900|2|124
dies of a signal|$leftover kill -KILL \$\$|120|137
named by one started outside it|$outside; echo row|120|0
CASES

# Asked to end: the guard ends the benchmark and what it started.
"$guard" 120 120 bash -c "$leftover echo started; sleep 900" 2>/dev/null >"${TMPDIR:-/tmp}/owned-$$" &
pid=$!
asked_from=$SECONDS
until grep -q started "${TMPDIR:-/tmp}/owned-$$" || ((SECONDS - asked_from > 120)); do sleep 0.05; done
kill -TERM "$pid"
wait "$pid"
status=$?
rm -f "${TMPDIR:-/tmp}/owned-$$"
[ "$status" = 143 ] || fail "asked to end: status $status, expected 143"
no_leftover "asked to end"

[ "$failed" = 0 ] && echo "run_owned: every case ended with nothing left"
exit "$failed"
