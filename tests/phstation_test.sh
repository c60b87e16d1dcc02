#!/usr/bin/env bash
# The front command, ./phstation, as a user meets it: what it refuses and
# how, every command's --help, paths taken from the caller's directory, and
# monitor and debug without a board (QEMU's gdb stub, the simulator, a
# pseudo-terminal as the port). A part whose tool or build is missing is
# skipped, and the output says which: a "skipped: " line, which
# ./phstation test reads from ctest's log and repeats at its end.
set -uo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
phstation=$top/phstation
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0 ran=0 skipped=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
skip() { echo "skipped: $*"; skipped=$((skipped + 1)); }

# Waits up to SECONDS for PATTERN in FILE; prints the first match.
wait_for() {
  local file=$1 pattern=$2 seconds=$3 i match
  for ((i = 0; i < seconds * 10; i++)); do
    match=$(grep -aoE "$pattern" "$file" 2>/dev/null | head -1)
    [ -z "$match" ] || { echo "$match"; return 0; }
    sleep 0.1
  done
  return 1
}

# --- Refusals: exit 2 and a message naming what is wrong ---------------------
# arguments | text the message must hold
refusals=(
  "build --clean|unknown option '--clean'"
  "build quellor extra|one image only: quellor, then 'extra'"
  "build --verbose|unknown option '--verbose'"
  "build nosuch|unknown image 'nosuch'"
  "frobnicate|unknown command 'frobnicate'"
  "help frobnicate|unknown command 'frobnicate'"
  "run|IMAGE missing"
  "run nosuch --script x|unknown image 'nosuch'"
  "monitor --baud 9600|unknown option '--baud'"
  "monitor quellor tarnwick|one image only: quellor, then 'tarnwick'"
  "monitor --port|--port needs a DEVICE"
  "debug|IMAGE missing"
  "debug quellor --qemu --sim|--qemu or --sim, not both"
  "debug quellor --gdb|unknown option '--gdb'"
  "flash|IMAGE missing"
  "flash quellor --erase|unknown option '--erase'"
  "size quellor extra|one image only: quellor, then 'extra'"
  "fuzz quellor ten|SECONDS 'ten': expected a whole number from 1 to 1000000000000"
  "fuzz quellor 0|SECONDS '0'"
  "fuzz|IMAGE missing"
  "crosscheck quellor 5 6|stray argument '6'"
  "crosscheck quellor 99999999999999999999999|INPUTS '99999999999999999999999': expected a whole number from 1 to 1000000000000"
  "crosscheck quellor --qemu 1000000000001|INPUTS '1000000000001'"
  "bench --filter=x|'--filter=x' is not one of the benchmark program's options"
  "clean all|takes no arguments: 'all'"
  "lint --fix|unknown option '--fix'"
  "test quick|takes no arguments: 'quick'"
  "setup -v|unknown option '-v'"
)
for row in "${refusals[@]}"; do
  args=${row%%|*} expected=${row#*|}
  # shellcheck disable=SC2086  # the row's words are the arguments
  out=$("$phstation" $args 2>&1 </dev/null)
  status=$?
  ran=$((ran + 1))
  [ $status -eq 2 ] || fail "phstation $args: exit $status, not 2"
  [[ $out == *"$expected"* ]] || fail "phstation $args: said '$out', not '$expected'"
done

# --- Each command's --help: exit 0, that command's usage ---------------------
for command in setup build clean run monitor debug flash size test lint bench fuzz crosscheck; do
  out=$("$phstation" "$command" --help 2>&1 </dev/null)
  status=$?
  ran=$((ran + 1))
  [ $status -eq 0 ] || fail "phstation $command --help: exit $status"
  [[ $out == "usage: ./phstation"$'\n'"  $command"* ]] || fail "phstation $command --help said: $out"
done

# --- Paths from the caller's directory ----------------------------------------
mkdir -p "$work/caller"
printf 'idle\nsend "k"\nidle\n' >"$work/caller/session.txt"
out=$(cd "$work/caller" && "$phstation" run tarnwick --script session.txt --operator-out op.bin \
  --log ./events.txt 2>&1)
status=$?
ran=$((ran + 1))
[ $status -eq 0 ] || fail "run with relative paths: exit $status: $out"
grep -q 'hello' "$work/caller/op.bin" 2>/dev/null || fail "run: no op.bin with the console's answer in the caller's directory"
[ -s "$work/caller/events.txt" ] || fail "run: no events.txt in the caller's directory"
out=$(cd "$work/caller" && "$phstation" run tarnwick --script missing.txt 2>&1)
status=$?
if [ $status -ne 2 ] || [[ $out != *"$work/caller/missing.txt"* ]]; then
  fail "run with a missing script: exit $status, said: $out"
fi

# --- monitor --------------------------------------------------------------------
if compgen -G '/dev/ttyACM*' >/dev/null; then
  skip "monitor without a board: a board's port is there"
else
  out=$("$phstation" monitor quellor 2>&1 </dev/null)
  status=$?
  ran=$((ran + 1))
  if [ $status -ne 1 ] || [[ $out != *"no board found"* ]]; then
    fail "monitor without a board: exit $status: $out"
  fi
fi
out=$("$phstation" monitor --port "$work/no-such-port" 2>&1 </dev/null)
status=$?
if [ $status -ne 1 ] || [[ $out != *"$work/no-such-port"* ]]; then
  fail "monitor on a missing port: exit $status: $out"
fi

phsim=$top/build/host/phsim
if ! command -v picocom >/dev/null; then
  skip "monitor on a pseudo-terminal: no picocom"
elif [ ! -x "$phsim" ]; then
  skip "monitor on a pseudo-terminal: no $phsim"
else
  ran=$((ran + 1))
  "$phsim" tarnwick --interactive --pty --fast --quiet >"$work/phsim.err" 2>&1 </dev/null &
  pids+=($!)
  if pty=$(wait_for "$work/phsim.err" '/dev/pts/[0-9]+' 20); then
    # The console answers a key with n, and every key after it with hello.
    (sleep 1; printf x; sleep 1; printf y; sleep 1) |
      timeout 30 "$phstation" monitor tarnwick --port "$pty" >"$work/monitor.out" 2>&1
    grep -aq hello "$work/monitor.out" || fail "monitor on $pty: $(cat -v "$work/monitor.out")"
  else
    fail "phsim --pty printed no pseudo-terminal: $(cat "$work/phsim.err")"
  fi
fi

# --- debug ----------------------------------------------------------------------
if ! command -v gdb-multiarch >/dev/null; then
  skip "debug: no gdb-multiarch"
else
  if [ ! -f "$top/build/qemu/quellor.elf" ]; then
    skip "debug --qemu: no build/qemu/quellor.elf (./phstation build --qemu)"
  else
    ran=$((ran + 1))
    # Stops at main, then at the operator link's handler once a key arrives
    # on the link's pseudo-terminal.
    "$phstation" debug quellor --qemu -- -batch -ex 'break main' -ex continue \
      -ex 'break UARTIntHandler' -ex continue -ex "info symbol \$pc" \
      >"$work/qemu.out" 2>&1 </dev/null &
    debug_pid=$!
    pids+=("$debug_pid")
    if pty=$(wait_for "$work/qemu.out" 'operator link on /dev/pts/[0-9]+' 60); then
      pty=${pty##* }
      # QEMU reads a pseudo-terminal only while its other side is open.
      (exec 3<>"$pty"; sleep 2; printf k >&3; sleep 60) &
      pids+=($!)
    fi
    for ((i = 0; i < 600 && $(kill -0 "$debug_pid" 2>/dev/null && echo 1 || echo 0); i++)); do
      sleep 0.1
    done
    out=$(cat "$work/qemu.out")
    # gdb names the function with its source line ("main () at app/main.cpp:50").
    [[ $out == *"ResetISR ()"* ]] || fail "debug --qemu did not start at reset: $out"
    [[ $out == *"Breakpoint 1, "*"main ()"* ]] || fail "debug --qemu did not stop at main: $out"
    [[ $out == *"Breakpoint 2, "*"UARTIntHandler ()"* ]] ||
      fail "debug --qemu did not stop at UARTIntHandler after a key: $out"
  fi

  if [ ! -x "$phsim" ]; then
    skip "debug --sim: no $phsim"
  else
    ran=$((ran + 1))
    out=$(timeout 120 "$phstation" debug tarnwick --sim -- -batch -ex 'break tarnwick.cpp:main' -ex run \
      -ex "info symbol \$pc" 2>&1 </dev/null)
    [[ $out == *"Breakpoint 1, main () at "*"console/tarnwick.cpp"* ]] ||
      fail "debug --sim did not stop in the image's main: $out"
    [[ $out == *"libtarnwick.so"* ]] || fail "debug --sim: not in the image's module: $out"
  fi
fi

if [ -d /sys/bus/usb/devices ] && grep -qs 1cbe /sys/bus/usb/devices/*/idVendor; then
  skip "debug --board without a board: a debug probe is there"
else
  out=$("$phstation" debug quellor --board 2>&1 </dev/null)
  status=$?
  ran=$((ran + 1))
  if [ $status -ne 1 ] || [[ $out != *"no board found"* ]]; then
    fail "debug --board without a board: exit $status: $out"
  fi
fi

# --- A failed build: its own status, 5, on every command that builds ----------
# In a copy of the sources with a compile error, so this tree's builds stay.
broken=$work/broken
mkdir -p "$broken"
tar -C "$top" --exclude=./build --exclude=./.git -cf - . | tar -C "$broken" -xf -
printf '#error "a broken source"\n' >>"$broken/app/reading.cpp"
printf 'idle\n' >"$work/idle.txt"
for args in "build quellor" "run quellor --script $work/idle.txt" "run quellor --arm --script $work/idle.txt"; do
  # shellcheck disable=SC2086  # the words are the arguments
  out=$("$broken/phstation" $args 2>&1 </dev/null)
  status=$?
  ran=$((ran + 1))
  if [ $status -ne 5 ] || [[ $out != *"the build failed"* ]]; then
    fail "phstation $args with a broken source: exit $status, not 5: $(tail -2 <<<"$out")"
  fi
done

# --- Runs started together after a change: one build at a time ---------------
# Each run waits for the build tree's lock and starts a whole module; all
# give the same bytes (the concurrent builds broke links and loads before).
printf 'wait 1.1\nsend "k"\nidle\nsend "S\\r"\nidle\n' >"$work/together.txt"
touch "$top/app/reading.cpp"
together=()
for i in 1 2 3 4; do
  "$phstation" run quellor --script "$work/together.txt" --operator-out "$work/together.$i" \
    >"$work/together.$i.log" 2>&1 </dev/null &
  together+=($!)
done
for i in 1 2 3 4; do
  wait "${together[$((i - 1))]}"
  status=$?
  ran=$((ran + 1))
  [ $status -eq 0 ] || fail "run $i of 4 started together: exit $status: $(tail -3 "$work/together.$i.log")"
  cmp -s "$work/together.1" "$work/together.$i" || fail "run $i of 4 started together: other bytes"
done
[ -s "$work/together.1" ] || fail "runs started together: no bytes"

echo "phstation_test: $ran parts run, $skipped skipped, $failures failures"
[ $failures -eq 0 ] || exit 1
