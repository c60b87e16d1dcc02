// The real ./phstation end to end: paths from the caller's directory, a
// build step's one line, monitor and run --monitor on a pseudo-terminal,
// flash without a board, a command's help, debug on the ARM core and the
// host build, test host on a pattern's tests, a failed build's status, and
// runs started together after a change, which wait for one another's build
// (in a copy of the tree, so that this tree's sources stay as they are).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hostio/run_program.h"

namespace {

namespace fs = std::filesystem;

// A shell's run of SCRIPT with $PH the front command and $W a scratch
// directory; its exit status, and all it printed in `out`.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/front_e2e.XXXXXX";
    work = mkdtemp(dir);
  }
  void TearDown() override { fs::remove_all(work); }

  int sh(const std::string& script, const std::string& front = PHS_SOURCE_DIR "/phstation") {
    const std::string log = work + "/sh.log";
    const hostio::Environment env({"PH=" + front, "W=" + work, "TOP=" PHS_SOURCE_DIR});
    const int status = hostio::run_program(
        {"bash", "-c", script},
        {hostio::Redirect(0, "/dev/null"), hostio::Redirect(1, log), hostio::Redirect(2, 1)},
        env.get());
    std::ifstream in(log);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return status;
  }

  static bool have(const char* tool) {
    return hostio::run_program({"sh", "-c", std::string("command -v ") + tool},
                               {hostio::Redirect(1, "/dev/null")}) == 0;
  }

  std::string work, out;
};

TEST_F(EndToEnd, PathsFromTheCallersDirectory) {
  ASSERT_EQ(sh("mkdir -p $W/caller && cd $W/caller && printf 'idle\\nsend \"k\"\\nidle\\n' "
               ">session.txt && $PH run tarnwick --script session.txt --operator-out op.bin "
               "--log ./events.txt && grep -q hello op.bin && test -s events.txt"),
            0)
      << out;
  EXPECT_EQ(sh("cd $W/caller && $PH run tarnwick --script missing.txt"), 2);
  EXPECT_NE(out.find(work + "/caller/missing.txt"), std::string::npos) << out;
}

// A build step ends with one line: what was built, in how long.
TEST_F(EndToEnd, BuildStepSaysWhatItBuilt) {
  for (const char* args :
       {"size quellor", "run tarnwick --script $W/idle.txt --operator-out /dev/null",
        "run tarnwick --arm --script $W/idle.txt --operator-out /dev/null"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(sh(std::string("echo idle >$W/idle.txt && $PH ") + args +
                 " 2>&1 | tee $W/said | grep -cE '^phstation: built .+ in [0-9]+\\.[0-9] s$' | "
                 "grep -qx 1 && test ${PIPESTATUS[0]} -eq 0"),
              0)
        << out;
  }
}

TEST_F(EndToEnd, MonitorOnAPseudoTerminal) {
  if (!have("picocom")) GTEST_SKIP() << "no picocom";
  // The console answers a key with n, and every key after it with hello;
  // Ctrl-T q typed in picocom quits the runner, which ends monitor too.
  EXPECT_EQ(sh(R"(
    $TOP/build/host/phsim tarnwick --interactive --pty --fast --quiet >$W/phsim.err 2>&1 </dev/null &
    for i in $(seq 200); do pty=$(grep -aoE '/dev/pts/[0-9]+' $W/phsim.err | head -1); [ -n "$pty" ] && break; sleep 0.1; done
    [ -n "$pty" ] || { echo "no pseudo-terminal"; cat $W/phsim.err; exit 9; }
    (sleep 1; printf x; sleep 1; printf y; sleep 1; printf '\024q'; sleep 3) |
      timeout 30 $PH monitor tarnwick --port "$pty" >$W/monitor.out 2>&1
    status=$?
    cat -v $W/monitor.out
    grep -aq hello $W/monitor.out && grep -aq "$pty closed at its other end: the simulator" $W/monitor.out &&
      exit $status
    exit 8)"),
            0)
      << out;
}

TEST_F(EndToEnd, RunMonitorQuitWithCtrlTQ) {
  if (!have("picocom")) GTEST_SKIP() << "no picocom";
  EXPECT_EQ(sh(R"(
    mkfifo $W/keys
    timeout 120 $PH run tarnwick --monitor --fast <$W/keys >$W/run.out 2>&1 &
    pid=$!
    exec 4>$W/keys
    for i in $(seq 1000); do grep -aqE 'on /dev/pts/[0-9]+, [0-9]+ baud' $W/run.out && break; sleep 0.1; done
    sleep 1; printf x >&4; sleep 1; printf y >&4; sleep 1; printf '\024q' >&4
    wait $pid
    status=$?
    exec 4>&-
    cat -v $W/run.out
    grep -aq hello $W/run.out && grep -aq "closed at its other end: phsim quit" $W/run.out && exit $status
    exit 8)"),
            0)
      << out;
}

// test host -R: what the host tests need built, the tests that match run,
// their count and the log's name. ctest runs on a copy of the host build's
// lists of tests (a ctest first on PATH hands over to it so), so that its
// logs in Testing/ are not those of the ctest this test may run under.
TEST_F(EndToEnd, TestHostOnAPattern) {
  EXPECT_EQ(sh(R"(
    real=$(command -v ctest)
    mkdir -p $W/bin $W/ctest
    (cd $TOP/build/host && find . -name CTestTestfile.cmake | tar -cf - -T -) | tar -C $W/ctest -xf -
    printf '#!/bin/sh\n[ "$1 $2" = "--preset host" ] && shift 2\nexec %s --test-dir %s -j 8 "$@"\n' \
      "$real" $W/ctest >$W/bin/ctest
    chmod +x $W/bin/ctest
    PATH=$W/bin:$PATH $PH test host -R '^Suggestions\.')"),
            0)
      << out;
  EXPECT_NE(out.find("phstation: built the chip images and the host side in "), std::string::npos)
      << out;
  EXPECT_NE(out.find("\nhost tests: 1 passed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("host tests: the whole log is build/host/Testing/host-tests.log"),
            std::string::npos)
      << out;
}

// Without a board flash says so and nothing else: no install, no build.
TEST_F(EndToEnd, FlashWithoutABoard) {
  if (sh("grep -qsx 1cbe /sys/bus/usb/devices/*/idVendor") == 0)
    GTEST_SKIP() << "a board's debug probe is plugged in";
  for (const char* args : {"flash quellor", "flash tarnwick --monitor"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(sh(std::string("$PH ") + args), 1);
    EXPECT_EQ(out,
              "phstation flash: no board found: no debug probe (USB 1cbe:00fd) on the debug USB "
              "port\n");
  }
}

// A command's help through the real ./phstation: its whole usage line.
TEST_F(EndToEnd, CommandsHelp) {
  EXPECT_EQ(sh("$PH flash --help | head -2"), 0);
  EXPECT_EQ(out,
            "usage: ./phstation flash IMAGE [-v] [--port DEVICE | --serial SERIAL]\n"
            "                         [--monitor]\n");
}

class Debug : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (!have("gdb-multiarch")) GTEST_SKIP() << "no gdb-multiarch";
    if (!fs::exists(PHS_SOURCE_DIR "/build/tm4c123/quellor.elf"))
      GTEST_SKIP() << "no build/tm4c123/quellor.elf";
  }
};

// Halted at the reset vector, then at main, then on to the operator link's
// handler when the script's key arrives; the operator's bytes go to their file.
TEST_F(Debug, ArmCoreWithAScript) {
  sh(R"(printf 'idle\nsend "k"\nidle\n' >$W/key.txt
        timeout 120 $PH debug quellor --script $W/key.txt -- -batch -ex 'break main' -ex continue \
          -ex 'break UARTIntHandler' -ex continue -ex 'info registers pc')");
  EXPECT_NE(out.find("ResetISR ()"), std::string::npos) << out;
  EXPECT_NE(out.find("Breakpoint 1, "), std::string::npos) << out;
  EXPECT_NE(out.find("main ()"), std::string::npos) << out;
  EXPECT_NE(out.find("Breakpoint 2, UARTIntHandler ()"), std::string::npos) << out;
  EXPECT_NE(out.find("<UARTIntHandler()>"), std::string::npos) << out;
  EXPECT_NE(out.find("operator link's bytes in " PHS_SOURCE_DIR "/build/debug/quellor.operator"),
            std::string::npos)
      << out;
}

// A cross-check's script: halted at the board time of its first difference.
TEST_F(Debug, StopAtDifference) {
  sh(R"(printf '# first difference at board time 1.01 s on the ARM core%ss instant timing\nwait 2\n' "'" >$W/difference.txt
        timeout 120 $PH debug quellor --script $W/difference.txt --stop-at-difference -- -batch \
          -ex continue -ex 'monitor time')");
  const size_t trap = out.find("Program received signal SIGTRAP");
  ASSERT_NE(trap, std::string::npos) << out;
  EXPECT_NE(out.find("board time 1.01", trap), std::string::npos) << out;
}

// Without a script: live, the operator link on a pseudo-terminal.
TEST_F(Debug, ArmCoreLive) {
  sh("timeout 120 $PH debug quellor -- -batch -ex 'info registers pc' -ex kill");
  EXPECT_NE(out.find("operator link is /dev/pts/"), std::string::npos) << out;
  EXPECT_NE(out.find("<ResetISR()>"), std::string::npos) << out;
}

TEST_F(Debug, HostBuild) {
  sh("timeout 120 $PH debug tarnwick --host -- -batch -ex 'break tarnwick.cpp:main' -ex run "
     "-ex 'info symbol $pc'");
  EXPECT_NE(out.find("Breakpoint 1, main () at "), std::string::npos) << out;
  EXPECT_NE(out.find("console/tarnwick.cpp"), std::string::npos) << out;
  EXPECT_NE(out.find("libtarnwick.so"), std::string::npos) << out;
}

// In a copy of the sources (no .git, no build): the version is unknown; with
// a compile error every command that builds fails with its own status, 5;
// mended, four runs started together wait for one another's build, each
// starts a whole module, and all give the same bytes.
TEST_F(EndToEnd, CopyOfTheTree) {
  ASSERT_EQ(sh("mkdir $W/copy && tar -C $TOP --exclude=./build --exclude=./.git -cf - . | "
               "tar -C $W/copy -xf - && cp $W/copy/app/reading.cpp $W/reading.cpp && "
               "printf '#error \"a broken source\"\\n' >>$W/copy/app/reading.cpp && "
               "echo idle >$W/idle.txt"),
            0)
      << out;
  const std::string copy = work + "/copy/phstation";
  EXPECT_EQ(sh("$PH --version", copy), 0) << out;
  EXPECT_EQ(out, "phstation unknown\n");
  for (const char* args : {"build quellor", "run quellor --script $W/idle.txt",
                           "run quellor --arm --script $W/idle.txt"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(sh(std::string("$PH ") + args, copy), 5) << out;
    EXPECT_NE(out.find("the build failed"), std::string::npos) << out;
  }
  ASSERT_EQ(
      sh("cp $W/reading.cpp $W/copy/app/reading.cpp && "
         "printf 'wait 1.1\\nsend \"k\"\\nidle\\nsend \"S\\\\r\"\\nidle\\n' >$W/together.txt"),
      0);
  EXPECT_EQ(sh(R"(
    for i in 1 2 3 4; do
      $PH run quellor --script $W/together.txt --operator-out $W/together.$i >$W/together.$i.log 2>&1 </dev/null &
      pids[$i]=$!
    done
    failed=0
    for i in 1 2 3 4; do
      wait ${pids[$i]} || { echo "run $i: exit $?"; tail -3 $W/together.$i.log; failed=1; }
      cmp -s $W/together.1 $W/together.$i || { echo "run $i: other bytes"; failed=1; }
    done
    [ -s $W/together.1 ] || { echo "no bytes"; failed=1; }
    exit $failed)",
               copy),
            0)
      << out;
}

}  // namespace
