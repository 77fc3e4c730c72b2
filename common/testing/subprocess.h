// Child processes for tests: an argv list (looked up on PATH, never through a
// shell), optional stdin data, environment additions, captured output and a
// time limit after which the child is killed.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ozn::testing {

struct ProcessOptions {
  std::string stdin_data;  // written to the child's stdin, which is then closed
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) ours
  bool inherit_env = true;  // false: the child sees only `env`
  std::string cwd;          // working directory of the child; empty: ours
  std::chrono::milliseconds timeout{60000};
  bool merge_stderr = false;  // stderr goes to stdout's pipe
  // Non-empty: stderr is appended to this file instead of a pipe, for
  // long-running children that log more than a pipe holds while nobody reads.
  std::string stderr_path;
};

struct ProcessResult {
  bool started = false;     // false: the program could not be run (see error)
  std::string error;
  int exit_code = -1;       // when it exited
  int signal = 0;           // when a signal ended it
  bool timed_out = false;   // killed at the time limit
  std::string out;
  std::string err;

  bool ok() const { return started && !timed_out && signal == 0 && exit_code == 0; }
  // For failure messages: how it ended and what it wrote.
  std::string Describe() const;
};

// Runs to the end (or the time limit) and returns what happened.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs it and returns its stdout; adds a test failure (with what it wrote)
// unless it exits with 0.
std::string OutputOrFail(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Whether `program` is on PATH, for the labs that skip without their tools.
bool Have(const std::string& program);

// A child that runs beside the test; killed (SIGKILL) and reaped at
// destruction if still running. options.stdin_data is written at start and
// stdin is left open for Write(); options.timeout is not used.
class Subprocess {
 public:
  explicit Subprocess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // Writes to the child's stdin; false once it is closed or the child went.
  bool Write(std::string_view data);
  void CloseStdin();

  // Reads output until `needle` is in stdout (stderr too when merged) or the
  // time is over.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout);
  // Waits for the end, reading output meanwhile; false when it did not end
  // in time (it keeps running).
  bool Wait(std::chrono::milliseconds timeout);
  // Sends `sig` (SIGKILL by default) to the child's process group.
  void Kill(int sig = SIGKILL);

  bool running() const { return pid_ > 0 && !reaped_; }
  int exit_code() const { return exit_code_; }
  int signal() const { return signal_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  friend ProcessResult RunProcess(const std::vector<std::string>&, const ProcessOptions&);
  // Moves output from the pipes into out_/err_ until `stop` says so or the
  // deadline passes; returns stop()'s last answer.
  template <typename Stop>
  bool Pump(std::chrono::steady_clock::time_point deadline, Stop stop);
  bool Reap(bool block);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  int signal_ = 0;
  std::string pending_in_;
  std::string error_;
  std::string out_;
  std::string err_;
};

}  // namespace ozn::testing
