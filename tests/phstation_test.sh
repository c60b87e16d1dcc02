#!/usr/bin/env bash
# The front command, ./phstation, as a user meets it: what it refuses and
# how, every command's --help, paths taken from the caller's directory, and
# monitor and debug without a board (the ARM core's gdb server, the host
# build in the simulator, a pseudo-terminal as the port). A part whose tool
# or build is missing is skipped, and the output says which: a "skipped: " line, which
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

# --- Refusals: exit 2, a message naming what is wrong, before any build -------
# The build tools are stand-ins that note that they ran and fail, so a
# command line that got as far as a build shows as a note and exit 5.
shims=$work/shims
mkdir -p "$shims"
for tool in cmake ninja; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$tool" "$work/built" >"$shims/$tool"
  chmod +x "$shims/$tool"
done
printf 'idle\n' >"$work/idle.txt"
# arguments | text the message must hold
refusals=(
  "build --clean|unknown option '--clean'"
  "build quellor extra|one image only: quellor, then 'extra'"
  "build --verbose|unknown option '--verbose'"
  "build nosuch|unknown image 'nosuch'"
  "frobnicate|unknown command 'frobnicate'"
  "help frobnicate|unknown command 'frobnicate'"
  "biuld|unknown command 'biuld'; did you mean build?"
  "help moniter|unknown command 'moniter'; did you mean monitor?"
  "cross 5|unknown command 'cross'; did you mean crosscheck?"
  "--bogus|unknown option '--bogus'"
  "version now|takes no arguments: 'now'"
  "--version now|--version takes no arguments: 'now'"
  "run|IMAGE missing"
  "run nosuch --script x|unknown image 'nosuch'"
  "monitor --baud 9600|unknown option '--baud'"
  "monitor quellor tarnwick|one image only: quellor, then 'tarnwick'"
  "monitor --port|--port needs a DEVICE"
  "run quellor --monitor --script $work/idle.txt|--monitor is for a live run"
  "debug|IMAGE missing"
  "debug quellor --qemu|--qemu: QEMU has no machine for the TM4C123; debug the chip image on the simulated board's ARM core: --arm"
  "debug quellor --board --sim|--board or --sim, not both"
  "debug quellor --gdb|unknown option '--gdb'"
  "debug quellor --arm --stop-at-difference|--stop-at-difference needs --script FILE"
  "debug quellor --stop-at-difference --script $work/idle.txt|$work/idle.txt names no first difference"
  "debug quellor --sim --arm --script $work/idle.txt|--host or --arm, not both"
  "debug quellor --board --script $work/idle.txt|--script: only on the ARM core (--arm), not with --board"
  "debug quellor --script $work/none.txt|--script $work/none.txt: no such file"
  "debug quellor --script|--script needs a FILE"
  "flash|IMAGE missing"
  "flash quellor --erase|unknown option '--erase'"
  "flash quellor --serial|--serial needs a SERIAL"
  "flash quellor --serial a;b|--serial 'a;b': expected a USB serial number"
  "flash quellor --serial 0123456789012345678901234567890123456789012345678901234567890123x|expected a USB serial number"
  "flash quellor --port|--port needs a DEVICE"
  "flash quellor --port /dev/null --serial 0E10A2B3|--port or --serial, not both"
  "size quellor extra|one image only: quellor, then 'extra'"
  "fuzz quellor ten|SECONDS 'ten': expected a whole number from 1 to 1000000000000"
  "fuzz quellor 0|SECONDS '0'"
  "fuzz|IMAGE missing"
  "crosscheck quellor 5 6|stray argument '6'"
  "crosscheck quellor 99999999999999999999999|INPUTS '99999999999999999999999': expected a whole number from 1 to 1000000000000"
  "crosscheck quellor 1000000000001|INPUTS '1000000000001'"
  "crosscheck quellor --qemu|--qemu: QEMU has no machine for the TM4C123; the cross-check runs the chip image on the simulated board's ARM core"
  "bench --filter=x|'--filter=x' is not one of the benchmark program's options"
  "clean all|takes no arguments: 'all'"
  "lint --fix|unknown option '--fix'"
  "test quick|takes no arguments: 'quick'"
  "setup -v|unknown option '-v'"
  "run quellor --bogus|unknown option '--bogus'"
  "run quellor --interactive|unknown option '--interactive'"
  "run quellor stray|one image only: quellor, then 'stray'"
  "run quellor --script|--script needs a FILE"
  "run quellor --script $work/none.txt|--script $work/none.txt: no such file"
  "run quellor --script $work|--script $work: a directory, not a file"
  "run quellor --script $work/idle.txt --log $work/none/log.txt|--log $work/none/log.txt: no directory $work/none/"
  "run quellor --script $work/idle.txt --operator-out $work|--operator-out $work: a directory, not a file"
  "run quellor --qemu|--qemu: QEMU has no machine for the TM4C123; the chip image runs on the simulated board's ARM core: --arm"
  "run quellor --arm --board --script $work/idle.txt|--arm: only on the simulated board"
  "run quellor --timing instant --script $work/idle.txt|--timing: only with --arm"
  "run quellor --arm --timing slow --script $work/idle.txt|--timing 'slow': expected MODE, one of chip, instant"
  "run quellor --port /dev/null|--port: only with --board"
  "run quellor --no-reset|--no-reset: only with --board"
  "run quellor --board --pty --script $work/idle.txt|--pty: only on the simulated board"
  "run quellor --board|--board plays a script: --script FILE is needed"
  "run quellor --board --script $work/idle.txt --sensor-out $work/s.bin|--sensor-out needs --sensor-port DEVICE"
  "run quellor --log $work/log.txt|--log: only with --script FILE"
  "run quellor --max-time 5|--max-time: only with --script FILE"
  "run quellor --pty --script $work/idle.txt|--pty: only without --script"
  "run quellor --fast --speed 2|--fast or --speed, not both"
  "run quellor --speed 0|--speed '0': expected FACTOR, a decimal number from 0.001 to 1000000"
  "run quellor --ph 14.5|--ph '14.5': expected VALUE, a decimal number from 0 to 14"
  "run quellor --ph 7,5|--ph '7,5'"
  "run quellor --ph -1|--ph '-1'"
  "run quellor --script $work/idle.txt --max-time 1e3|--max-time '1e3': expected SECONDS, a decimal number above 0 and below 1000000000"
  "run quellor --script $work/idle.txt --max-time 1000000000|--max-time '1000000000'"
  "run quellor --board --script $work/idle.txt --idle-gap 3600.5|--idle-gap '3600.5': expected SECONDS, a decimal number above 0 and up to 3600"
)
for row in "${refusals[@]}"; do
  args=${row%%|*} expected=${row#*|}
  rm -f "$work/built"
  # shellcheck disable=SC2086  # the row's words are the arguments
  out=$(PATH="$shims:$PATH" "$phstation" $args 2>&1 </dev/null)
  status=$?
  ran=$((ran + 1))
  [ $status -eq 2 ] || fail "phstation $args: exit $status, not 2"
  [[ $out == *"$expected"* ]] || fail "phstation $args: said '$out', not '$expected'"
  [[ $out != *"building"* && ! -e "$work/built" ]] || fail "phstation $args: built before refusing"
done

rm -f "$work/built"
out=$(PHS_CROSSCHECK_WORKERS=0 PATH="$shims:$PATH" "$phstation" crosscheck quellor 5 2>&1 </dev/null)
status=$?
ran=$((ran + 1))
if [ $status -ne 2 ] || [[ $out != *"PHS_CROSSCHECK_WORKERS '0'"* ]] || [ -e "$work/built" ]; then
  fail "crosscheck with PHS_CROSSCHECK_WORKERS=0: exit $status (built: $(cat "$work/built" 2>/dev/null)): $out"
fi

# flash's port that is no board's, found before the build: exit 1.
for row in "$work/none|$work/none: no such serial device" \
  "/dev/null|/dev/null is not a USB serial port with a serial number"; do
  rm -f "$work/built"
  out=$(PATH="$shims:$PATH" "$phstation" flash quellor --port "${row%%|*}" 2>&1 </dev/null)
  status=$?
  ran=$((ran + 1))
  if [ $status -ne 1 ] || [[ $out != *"${row#*|}"* ]] || [ -e "$work/built" ]; then
    fail "flash --port ${row%%|*}: exit $status (built: $(cat "$work/built" 2>/dev/null)): $out"
  fi
done

# Every option a runner's usage names passes phstation's checks, in a
# scripted or a live run, and reaches the build (the stand-ins fail it: 5).
# VALUE: what each of the usage's placeholders is given.
declare -A placeholder=([FILE]="$work/out" [SECONDS]=1 [FACTOR]=2 [VALUE]=7 [DEVICE]=/dev/null
  [MODE]=chip)
# An option that goes with another: given with it.
declare -A companion=([--timing]=--arm [--gdb]=--arm)
for runner in phsim phboard; do
  if [ ! -x "$top/build/host/$runner" ]; then
    skip "run's options against $runner's usage: no build/host/$runner"
    continue
  fi
  case $runner in
    phsim) with=() ;;
    phboard) with=(--board --sensor-port /dev/null) ;;
  esac
  usage=$("$top/build/host/$runner" 2>&1)
  while read -r option value; do
    [ "$option" != --interactive ] || continue  # run's own choice: a run without --script
    given=("$option")
    [ -z "$value" ] || given+=("${placeholder[$value]}")
    [ "$option" != --script ] || given=(--script "$work/idle.txt")
    [ -z "${companion[$option]-}" ] || given+=("${companion[$option]}")
    ran=$((ran + 1))
    accepted=0
    for script in "" "--script $work/idle.txt"; do
      # shellcheck disable=SC2086  # the script option's words
      PATH="$shims:$PATH" "$phstation" run quellor "${with[@]}" "${given[@]}" $script \
        >/dev/null 2>&1 </dev/null
      [ $? -ne 5 ] || accepted=1
    done
    [ $accepted -eq 1 ] || fail "run ${with[*]} refuses $option of $runner's usage"
  done < <(grep -oE -- '--[a-z-]+( [A-Z]+)?' <<<"$usage" | sort -k1,1 -k2,2r | awk '!seen[$1]++')
done

# --- Each command's --help: exit 0, that command's usage ---------------------
for command in setup build clean run monitor debug flash size test lint bench fuzz crosscheck version; do
  out=$("$phstation" "$command" --help 2>&1 </dev/null)
  status=$?
  ran=$((ran + 1))
  [ $status -eq 0 ] || fail "phstation $command --help: exit $status"
  [[ $out == "usage: ./phstation"$'\n'"  $command"* ]] || fail "phstation $command --help said: $out"
done

# A word far from every command gets no guess.
out=$("$phstation" frobnicate 2>&1)
[[ $out != *"did you mean"* ]] || fail "phstation frobnicate guessed: $out"

# --- The version: the commit, or unknown outside a checkout ---------------------
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  expected="phstation $(git -C "$top" describe --always --dirty)"
  for args in --version version; do
    out=$("$phstation" "$args" 2>&1)
    status=$?
    ran=$((ran + 1))
    if [ $status -ne 0 ] || [ "$out" != "$expected" ]; then
      fail "phstation $args: exit $status: '$out', not '$expected'"
    fi
  done
else
  skip "phstation --version in a checkout: $top is not one"
fi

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

# --- A build step ends with one line: what was built, in how long -------------
for args in "size quellor" "run tarnwick --script $work/idle.txt --operator-out /dev/null" \
  "run tarnwick --arm --script $work/idle.txt --operator-out /dev/null"; do
  # shellcheck disable=SC2086  # the words are the arguments
  out=$("$phstation" $args 2>&1 </dev/null)
  status=$?
  ran=$((ran + 1))
  built=$(grep -cE '^phstation: built .+ in [0-9]+\.[0-9] s$' <<<"$out")
  if [ $status -ne 0 ] || [ "$built" -ne 1 ]; then
    fail "phstation $args: exit $status, $built lines of what was built: $out"
  fi
done

# --- flash: the flasher's command line, a stand-in flasher noting it ------------
chip=$top/build/tm4c123
# flasher | flash's arguments | the flasher's arguments, each in brackets
flashes=(
  "openocd|quellor|[-f][board/ti_ek-tm4c123gxl.cfg][-c][program {$chip/quellor.elf} verify reset exit]"
  "openocd|quellor --serial 0E10A2B3|[-c][adapter serial 0E10A2B3][-f][board/ti_ek-tm4c123gxl.cfg][-c][program {$chip/quellor.elf} verify reset exit]"
  "lm4flash|tarnwick|[$chip/tarnwick.bin]"
  "lm4flash|tarnwick --serial 0E10A2B3|[-s][0E10A2B3][$chip/tarnwick.bin]"
)
for row in "${flashes[@]}"; do
  IFS='|' read -r flasher args expected <<<"$row"
  if [ ! -f "$chip/quellor.elf" ]; then
    skip "flash $args: no chip images (./phstation build)"
    continue
  fi
  if [ "$flasher" = lm4flash ] && command -v openocd >/dev/null; then
    skip "flash $args with lm4flash: OpenOCD is installed, and flash takes it first"
    continue
  fi
  bin=$work/flasher-$flasher
  mkdir -p "$bin"
  printf '#!/bin/sh\nprintf "[%%s]" "$@" >"%s"\n' "$work/flashed" >"$bin/$flasher"
  chmod +x "$bin/$flasher"
  rm -f "$work/flashed"
  # shellcheck disable=SC2086  # the row's words are the arguments
  out=$(PATH="$bin:$PATH" "$phstation" flash $args 2>&1 </dev/null)
  status=$?
  ran=$((ran + 1))
  flashed=$(cat "$work/flashed" 2>/dev/null)
  if [ $status -ne 0 ] || [ "$flashed" != "$expected" ]; then
    fail "flash $args: exit $status, $flasher given '$flashed', not '$expected': $out"
  fi
done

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
    # The console answers a key with n, and every key after it with hello;
    # Ctrl-T q typed in picocom quits the runner, which ends monitor too.
    (sleep 1; printf x; sleep 1; printf y; sleep 1; printf '\024q'; sleep 3) |
      timeout 30 "$phstation" monitor tarnwick --port "$pty" >"$work/monitor.out" 2>&1
    status=$?
    grep -aq hello "$work/monitor.out" || fail "monitor on $pty: $(cat -v "$work/monitor.out")"
    if [ $status -ne 0 ] || ! grep -aq "$pty closed at its other end: the simulator" "$work/monitor.out"; then
      fail "monitor after the runner quit: exit $status: $(cat -v "$work/monitor.out")"
    fi
  else
    fail "phsim --pty printed no pseudo-terminal: $(cat "$work/phsim.err")"
  fi

  # run --monitor: the same in one command; keys once picocom is on the port.
  ran=$((ran + 1))
  mkfifo "$work/keys"
  timeout 120 "$phstation" run tarnwick --monitor --fast <"$work/keys" >"$work/run-monitor.out" 2>&1 &
  run_pid=$!
  exec 4>"$work/keys"
  if wait_for "$work/run-monitor.out" 'picocom on /dev/pts/[0-9]+' 100 >/dev/null; then
    sleep 1; printf x >&4; sleep 1; printf y >&4; sleep 1; printf '\024q' >&4
  fi
  wait "$run_pid"
  status=$?
  exec 4>&-
  out=$(cat -v "$work/run-monitor.out")
  if [ $status -ne 0 ] || [[ $out != *hello* ]] || [[ $out != *"closed at its other end: phsim quit"* ]]; then
    fail "run tarnwick --monitor, quit with Ctrl-T q: exit $status: $out"
  fi
fi

# --- debug ----------------------------------------------------------------------
if ! command -v gdb-multiarch >/dev/null; then
  skip "debug: no gdb-multiarch"
else
  if [ ! -x "$phsim" ] || [ ! -f "$top/build/tm4c123/quellor.elf" ]; then
    skip "debug (the ARM core): no $phsim or build/tm4c123/quellor.elf"
  else
    ran=$((ran + 1))
    # Halted at the reset vector, then at main, then on to the operator
    # link's handler when the script's key arrives; the operator's bytes go
    # to their file.
    printf 'idle\nsend "k"\nidle\n' >"$work/key.txt"
    out=$(timeout 120 "$phstation" debug quellor --script "$work/key.txt" -- -batch \
      -ex 'break main' -ex continue -ex 'break UARTIntHandler' -ex continue \
      -ex 'info registers pc' 2>&1 </dev/null)
    [[ $out == *"ResetISR ()"* ]] || fail "debug (the ARM core) did not start at reset: $out"
    [[ $out == *"Breakpoint 1, "*"main ()"* ]] || fail "debug (the ARM core) did not stop at main: $out"
    [[ $out == *"Breakpoint 2, UARTIntHandler ()"*"pc "*"<UARTIntHandler()>"* ]] ||
      fail "debug (the ARM core) did not stop at UARTIntHandler after a key: $out"
    [[ $out == *"operator link's bytes in $top/build/debug/quellor.operator"* ]] ||
      fail "debug (the ARM core) did not say where the operator's bytes go: $out"

    ran=$((ran + 1))
    # A cross-check's script: halted at the board time of its first difference.
    printf '# first difference at board time 1.01 s on the ARM core%ss instant timing\nwait 2\n' "'" \
      >"$work/difference.txt"
    out=$(timeout 120 "$phstation" debug quellor --script "$work/difference.txt" \
      --stop-at-difference -- -batch -ex continue -ex 'monitor time' 2>&1 </dev/null)
    [[ $out == *"Program received signal SIGTRAP"*"board time 1.01"* ]] ||
      fail "debug --stop-at-difference did not halt at the difference's board time: $out"

    ran=$((ran + 1))
    # Without a script: live, the operator link on a pseudo-terminal.
    out=$(timeout 120 "$phstation" debug quellor -- -batch -ex 'info registers pc' -ex kill \
      2>&1 </dev/null)
    [[ $out =~ "operator link is /dev/pts/"[0-9]+ && $out == *"<ResetISR()>"* ]] ||
      fail "debug (the ARM core, live) did not name its pseudo-terminal at reset: $out"
  fi

  if [ ! -x "$phsim" ]; then
    skip "debug --host: no $phsim"
  else
    ran=$((ran + 1))
    out=$(timeout 120 "$phstation" debug tarnwick --host -- -batch -ex 'break tarnwick.cpp:main' -ex run \
      -ex "info symbol \$pc" 2>&1 </dev/null)
    [[ $out == *"Breakpoint 1, main () at "*"console/tarnwick.cpp"* ]] ||
      fail "debug --host did not stop in the image's main: $out"
    [[ $out == *"libtarnwick.so"* ]] || fail "debug --host: not in the image's module: $out"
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
out=$("$broken/phstation" --version 2>&1)
ran=$((ran + 1))
[ "$out" = "phstation unknown" ] || fail "phstation --version outside a checkout: '$out'"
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
