#include "exporter/verticals/tools/tool_stream.h"

#include <cerrno>
#include <cstring>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/tools/exporter_tools.h"
#include "exporter/verticals/tools/pipe_read.h"

namespace ozn::exporter {

ToolStream::~ToolStream() {
  if (handle_.pid > 0) {
    int32_t status = 0;
    Close(status);
  }
}

int32_t ToolStream::Open(const std::string& command) {
  command_ = command;
  pending_.clear();
  read_ = 0;
  truncated_ = false;
  const int rc = HxkuserCompat_POpen(command.c_str(), "r", &handle_);
  eof_ = rc != 0;
  deadline_ = std::chrono::steady_clock::now() + ToolTimeout();
  return rc;
}

void ToolStream::Stop(const char* why) {
  AGG_LOG(OZN_ERROR).tag("errorCode:MPA12105").put("[ExporterTools][%s] Output of %s cut short: %s", "ReadLine",
                                                   command_.c_str(), why);
  tools::KillCommand(handle_.pid);
  eof_ = true;
}

bool ToolStream::Fill() {
  if (eof_) return false;
  if (read_ >= kMaxOutput) {
    Stop("more output than is ever expected");
    return false;
  }
  char chunk[4096];
  const ssize_t n = tools::ReadBefore(handle_.fd, chunk, sizeof chunk, deadline_);
  if (n == tools::kReadTimedOut) {
    Stop("the command did not end in time");
    return false;
  }
  if (n < 0) {
    Stop(strerror(errno));
    return false;
  }
  if (n == 0) {
    eof_ = true;
    return false;
  }
  read_ += size_t(n);
  pending_.append(chunk, size_t(n));
  return true;
}

bool ToolStream::ReadLine(std::string& line) {
  line.clear();
  truncated_ = false;
  for (;;) {
    const size_t feed = pending_.find('\n');
    if (feed != std::string::npos) {
      if (!truncated_) line = pending_.substr(0, std::min(feed, kMaxLine));
      truncated_ = truncated_ || feed > kMaxLine;
      pending_.erase(0, feed + 1);
      return true;
    }
    // A line past the bound keeps its first kMaxLine bytes; the rest of it
    // is read and dropped up to its line feed.
    if (pending_.size() > kMaxLine) {
      if (!truncated_) line = pending_.substr(0, kMaxLine);
      truncated_ = true;
      pending_.clear();
    }
    if (!Fill()) {
      if (pending_.empty() && !truncated_) return false;
      if (!truncated_) line = pending_.substr(0, std::min(pending_.size(), kMaxLine));
      truncated_ = truncated_ || pending_.size() > kMaxLine;
      pending_.clear();
      return true;
    }
  }
}

int32_t ToolStream::Close(int32_t& status) {
  int raw = 0;
  const int rc = HxkuserCompat_PClose(&handle_, &raw);
  status = raw;
  eof_ = true;
  return rc;
}

}  // namespace ozn::exporter
