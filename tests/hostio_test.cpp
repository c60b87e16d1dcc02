// The host programs' plumbing (hostio/): writes that a full descriptor or a
// signal interrupts, whole files, programs run with their streams
// redirected, and little-endian words.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "hostio/le_words.h"
#include "hostio/read_file.h"
#include "hostio/run_program.h"
#include "hostio/write_all.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Both ends of a pipe, closed with the object.
struct Pipe {
  // -1 marks an end that is closed, so a test can close one early and the destructor does not
  // close that number again.
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (read >= 0) close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) close(write);
    write = -1;
  }
  // Fills the pipe until it takes no more; returns how much it holds.
  size_t fill() const {
    // The flag stays set after fill returns; a test that wants a blocking write has to clear it
    // again.
    fcntl(write, F_SETFL, fcntl(write, F_GETFL) | O_NONBLOCK);
    const std::string block(4096, 'f');
    size_t held = 0;
    // The last block may fit only in part, so the loop adds what was taken, not the block size,
    // and ends at the first write that takes nothing.
    for (size_t n; (n = hostio::write_some(write, block)) > 0;) held += n;
    return held;
  }
  // Everything until the write end closes.
  std::string drain() const {
    std::string text;
    char buffer[4096];
    // The :: is needed because the member read hides the function. A read gives 0 only once the
    // write end is closed and the pipe is empty.
    for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) != 0;) {
      if (n > 0) text.append(buffer, static_cast<size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    return text;
  }
};

TEST(WriteSome, TakesWhatAFullNonBlockingDescriptorTakesAndReturns) {
  Pipe p;
  const size_t held = p.fill();
  EXPECT_GT(held, 0u);
  EXPECT_EQ(hostio::write_some(p.write, "more"), 0u);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(WriteAll, WaitsForRoomOnAFullNonBlockingDescriptor) {
  Pipe p;
  const size_t held = p.fill();
  // More than three times what the pipe holds, so write_all cannot finish without waiting for the
  // reader. The repeating alphabet makes lost or swapped pieces show.
  std::string text(3 * held + 17, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::string arrived;
  std::thread reader([&] { arrived = p.drain(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(hostio::write_all(p.write, text));
  // Must come before the join: the reader's drain ends only when the write end closes.
  p.close_write();
  reader.join();
  EXPECT_EQ(arrived, std::string(held, 'f') + text);
}

void ignore_signal(int /*signal*/) {}

// A blocked write that a signal interrupts before it took anything fails
// with EINTR; write_all tries it again.
TEST(WriteAll, GoesOnAfterASignalInterruptsABlockedWrite) {
  struct sigaction handler {};
  handler.sa_handler = ignore_signal;  // without SA_RESTART: the write fails with EINTR
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &handler, &before), 0);
  Pipe p;
  const size_t held = p.fill();
  // With O_NONBLOCK still set, the write would fail with EAGAIN at once instead of blocking, and
  // the signal would have nothing to interrupt.
  fcntl(p.write, F_SETFL, fcntl(p.write, F_GETFL) & ~O_NONBLOCK);
  const pthread_t writer = pthread_self();
  std::string arrived;
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);
    // Aimed at the writing thread, since a signal to the whole process could be handled on the
    // reader's thread. The pause after it keeps the pipe full while the write is tried again.
    pthread_kill(writer, SIGUSR1);
    std::this_thread::sleep_for(100ms);
    arrived = p.drain();
  });
  EXPECT_TRUE(hostio::write_all(p.write, "after the signal"));
  p.close_write();
  reader.join();
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(arrived, std::string(held, 'f') + "after the signal");
}

TEST(WriteAll, FailsWhenNobodyReads) {
  // By default SIGPIPE would end the test process at the first write to a pipe without a reader;
  // ignored, it leaves the write to fail with EPIPE.
  const auto before = std::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.close_read();
  EXPECT_FALSE(hostio::write_all(p.write, "lost"));
  EXPECT_EQ(errno, EPIPE);
  EXPECT_NE(std::signal(SIGPIPE, before), SIG_ERR);
}

TEST(ReadFile, GivesEveryByteOrSaysWhyNot) {
  const ScratchDir scratch;
  std::string bytes(100'000, '\0');
  // As 7 is odd, i * 7 runs through all 256 byte values, zeros and line ends included.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream(scratch.path + "bytes", std::ios::binary) << bytes;
  EXPECT_EQ(hostio::read_file(scratch.path + "bytes"), bytes);
  std::ofstream(scratch.path + "empty").flush();
  EXPECT_EQ(hostio::read_file(scratch.path + "empty"), "");

  struct Case {
    std::string path;
    int error;
  };
  // On Linux a directory can be opened for reading and only the read fails, so the second case
  // covers an error after the open.
  for (const Case& c : {Case{scratch.path + "none", ENOENT}, Case{scratch.path, EISDIR}}) {
    errno = 0;
    EXPECT_EQ(hostio::read_file(c.path), std::nullopt) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
}

TEST(RunProgram, GivesTheExitStatusAndSendsTheStreamsWhereAsked) {
  const ScratchDir scratch;
  const std::string out = scratch.path + "out";
  // The order of the redirections counts, as in a shell: stderr goes where stdout points by then,
  // which is the file. Stdin from /dev/null lets cat end at once.
  const int status = hostio::run_program(
      {"/bin/sh", "-c", "cat; echo to out; echo to err >&2; exit 3"},
      {{STDIN_FILENO, "/dev/null"}, {STDOUT_FILENO, out}, {STDERR_FILENO, STDOUT_FILENO}});
  EXPECT_EQ(status, 3);
  EXPECT_EQ(slurp(out), "to out\nto err\n");
}

TEST(RunProgram, SaysMinusOneForAProgramThatCannotStartOrEndsOnASignal) {
  errno = 0;
  EXPECT_EQ(hostio::run_program({"/nonexistent/program"}, {}), -1);
  EXPECT_EQ(errno, ENOENT);
  // The shell kills itself, so there is no exit status to give.
  EXPECT_EQ(hostio::run_program({"/bin/sh", "-c", "kill -KILL $$"}, {}), -1);
}

// A setting replaces the variable of its name; the rest of the environment
// stays.
TEST(RunProgram, EnvironmentSettingsReplaceTheirVariables) {
  const ScratchDir scratch;
  setenv("PHS_HOSTIO_TEST", "before", 1);
  setenv("PHS_HOSTIO_KEPT", "kept", 1);
  // Built while both variables are set, which are then removed: the child can get PHS_HOSTIO_KEPT
  // only from env.
  const hostio::Environment env({"PHS_HOSTIO_TEST=after"});
  unsetenv("PHS_HOSTIO_TEST");
  unsetenv("PHS_HOSTIO_KEPT");
  // The order of an environment is not fixed, so sort makes the output comparable.
  EXPECT_EQ(hostio::run_program({"/bin/sh", "-c", "env | grep ^PHS_HOSTIO_ | sort"},
                                {{STDOUT_FILENO, scratch.path + "env"}}, env.get()),
            0);
  EXPECT_EQ(slurp(scratch.path + "env"), "PHS_HOSTIO_KEPT=kept\nPHS_HOSTIO_TEST=after\n");
}

// Words as the chip stores them, and back.
constexpr uint8_t kWordBytes[4] = {0x78, 0x56, 0x34, 0x12};
static_assert(hostio::le32(kWordBytes) == 0x12345678);
static_assert(hostio::le16(kWordBytes + 2) == 0x1234);
// Checks the first and last byte as well as the way back, since put_le32 and le32 could share a
// wrong byte order and still agree with each other.
constexpr bool round_trips(uint32_t word) {
  uint8_t bytes[4] = {};
  hostio::put_le32(bytes, word);
  return hostio::le32(bytes) == word && bytes[0] == (word & 0xFF) && bytes[3] == word >> 24;
}
// The words with the top bit set would show a byte that is widened with its sign.
static_assert(round_trips(0x12345678) && round_trips(0xFFFFFFFF) && round_trips(0x80000001));

}  // namespace
