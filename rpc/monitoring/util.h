// Running a command and feeding it input: started from a program and its
// arguments (never through a shell), input written to a pipe on its
// standard input, the pipe closed and the exit status collected.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ozn::monitoring {

// The process's shutdown pipe, read end first; -1 when there is none. A
// program that keeps one supplies it.
extern int fdShutdown[2];

struct PipeHandle {
  pid_t pid = -1;
  int fd = -1;  // write end of the command's standard input; -1: closed
};

class Util {
 public:
  // "" for 0, else strerror's text.
  static std::string GetErrMsg(int error);
  // 1 readable, 0 not (time-out, shutdown, fd -1), -1 when select failed.
  // Sets *shutdown when the shutdown pipe became readable.
  static int IsReadyToBeRead(int fd, bool* shutdown, int seconds);
  // 0 when every byte went out, -1 on failure or shutdown.
  static int WriteData(int fd, const char* buffer, size_t length);
  // Closes the pipe and waits for the command: its exit code, the raw wait
  // status when a signal ended it, -1 when waiting failed.
  static int ClosePipeQev(PipeHandle& handle, std::string& error);
  // The command's exit status, or -1 when it could not be run or fed.
  static int ExecuteCmd(const std::vector<std::string>& argv, const std::string& input, std::string& error);
  // Starts argv[0] (looked up on PATH) with a pipe on its standard input;
  // 0 on success, else an errno value.
  static int OpenInputPipe(const std::vector<std::string>& argv, PipeHandle& handle);
};

}  // namespace ozn::monitoring
