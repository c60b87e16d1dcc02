// The cross-check's worker processes: each is forked from the tool, takes the
// scripts of inputs down one pipe and sends a reply for each up another, in
// length-prefixed frames. The pool hands inputs to idle workers, replaces a
// worker that fails or overruns its wall limit, and gives back every reply.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crosscheck/crosscheck_input.h"
#include "crosscheck/judging.h"

namespace crosscheck {

// Standard output is where the run's figures go: a failed write fails it.
// A worker is forked only after it, or the child would hold the same
// buffered text.
void flush_stdout();

// A worker's answer for one input.
struct Reply {
  enum class Status : uint8_t { Failed, Ran, CannotStart };
  Status status = Status::Failed;
  // Ran: both sides' outcomes when they differ, none when they agree.
  std::vector<Outcome> outcomes;
  std::string error;     // Failed, CannotStart
  bool overran = false;  // Failed: ended by the parent for taking too long
};

// The frame a worker writes for its reply: the length of what follows, in
// 32 bits, then the reply's fields.
std::string reply_frame(const Reply& r);

// Reads one reply frame from `fd`. A pipe that closes first gives a failed
// reply "the worker ended"; a frame whose contents are cut short or hold an
// unknown status, "the worker sent a frame cut short".
Reply read_reply(int fd);

// Serves inputs from the parent until it closes the pipe; `run` gives each
// script's reply, and one that throws gives a failed reply with its message.
void serve(int in, int out, const std::function<Reply(const Input&)>& run);

// A worker process runs inputs as the parent hands it their scripts, and
// sends back each reply. The parent kills one that takes too long.
class Worker {
 public:
  // Forks the worker, which runs `body` on its ends of the pipes (from the
  // parent, to the parent) and then exits; it is killed when the parent ends.
  explicit Worker(const std::function<void(int in, int out)>& body);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Hands it the script of an input; `index` names the input, and the
  // worker overruns once it takes longer than `wall_limit` seconds.
  void start(uint64_t index, const std::string& script, double wall_limit);
  // Its reply for the input it ran (read_reply).
  Reply result();

  int fd() const { return from_; }
  bool busy() const { return busy_; }
  uint64_t index() const { return index_; }
  bool overrunning() const;

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool busy_ = false;
  uint64_t index_ = 0;
  double wall_limit_ = 0;
  std::chrono::steady_clock::time_point started_;
};

// Workers made alike, each busy with one input at a time.
class WorkerPool {
 public:
  using Spawn = std::function<std::unique_ptr<Worker>()>;
  using Clock = std::chrono::steady_clock;

  // An input for a worker: its number, its script and the wall time it may take.
  struct Job {
    uint64_t index;
    std::string script;
    double wall_limit;
  };

  // What the pool asks of its user while it runs.
  struct Hooks {
    // The job for an idle worker at `now`, or none for now. Once no worker
    // is busy and none is given, the run ends.
    std::function<std::optional<Job>(Clock::time_point now)> next;
    // A job's reply: its worker's, or one marked `overran` when it took
    // longer than its wall limit. A worker that failed or overran is
    // replaced first.
    std::function<void(uint64_t index, const Reply& reply)> done;
    // A job still under way at the deadline; its worker is replaced.
    std::function<void(uint64_t index)> abandoned;
    // After each wait for the workers (at most 100 ms); may be empty.
    std::function<void()> waited;
  };

  // Starts `count` workers, each made by `spawn`.
  WorkerPool(size_t count, Spawn spawn);

  size_t size() const { return workers_.size(); }

  // Hands out jobs until `next` gives none and no worker is busy. From the
  // deadline on, the jobs under way are abandoned. A worker that cannot
  // start throws its error.
  void run(const Hooks& hooks, Clock::time_point deadline);

  // Runs one script on the first worker and waits for its reply, as `run`
  // judges it.
  Reply run_one(const std::string& script, double wall_limit);

  // Ends the workers.
  void stop() { workers_.clear(); }

 private:
  // The worker's reply, after replacing it when it failed.
  Reply reply_of(std::unique_ptr<Worker>& w);

  Spawn spawn_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace crosscheck
