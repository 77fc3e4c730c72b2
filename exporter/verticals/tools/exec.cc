#include <atomic>
#include <cerrno>
#include <cstring>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/tools/exporter_tools.h"
#include "exporter/verticals/tools/pipe_read.h"
#include "hxkuser/hxkcompat.h"

namespace ozn::exporter {
namespace {

constexpr const char* kPipeError = "errorCode:MPA12105";
std::atomic<int64_t> toolTimeoutMs{30000};

enum class ReadEnd { kEnd, kError, kTimedOut };

// Reads into the buffer until the output ends or the buffer is full.
ReadEnd FillBuffer(int fd, char* buffer, uint32_t size, uint32_t& stored,
                   std::chrono::steady_clock::time_point deadline, int& readErrno) {
  while (stored < size) {
    const ssize_t n = tools::ReadBefore(fd, buffer + stored, size - stored, deadline);
    if (n == 0) return ReadEnd::kEnd;
    if (n == tools::kReadTimedOut) return ReadEnd::kTimedOut;
    if (n < 0) {
      readErrno = errno;
      return ReadEnd::kError;
    }
    stored += uint32_t(n);
  }
  return ReadEnd::kEnd;
}

// With the buffer full the command may still be writing: read the rest and
// drop it, so the close never waits on a child blocked on a full pipe.
ReadEnd DrainRest(int fd, const char* command, uint32_t size, std::chrono::steady_clock::time_point deadline,
                  int& readErrno) {
  char scratch[4096];
  uint64_t dropped = 0;
  ReadEnd end = ReadEnd::kEnd;
  for (;;) {
    const ssize_t n = tools::ReadBefore(fd, scratch, sizeof scratch, deadline);
    if (n == 0) break;
    if (n == tools::kReadTimedOut) {
      end = ReadEnd::kTimedOut;
      break;
    }
    if (n < 0) {
      readErrno = errno;
      end = ReadEnd::kError;
      break;
    }
    dropped += uint64_t(n);
  }
  if (dropped > 0) {
    AGG_LOG(OZN_WARNING).put("[ExporterTools][%s] Output of %s beyond %u bytes dropped: %llu bytes", "Exec", command,
                             size, static_cast<unsigned long long>(dropped));
  }
  return end;
}

}  // namespace

std::chrono::milliseconds ToolTimeout() { return std::chrono::milliseconds(toolTimeoutMs.load()); }
void SetToolTimeout(std::chrono::milliseconds timeout) { toolTimeoutMs.store(timeout.count()); }

int32_t Exec(const char* command, char* buffer, uint32_t size) {
  AGG_LOG(OZN_DEBUG).put("[ExporterTools][%s] Doing HxkuserCompat_POpen() of %s", "Exec", command);
  HxkuserCompat_PipeHandle handle{-1, -1};
  const int opened = HxkuserCompat_POpen(command, "r", &handle);
  if (opened != 0) {
    AGG_LOG(OZN_ERROR).tag(kPipeError).put("[ExporterTools][%s] Pipe open failed with error %u", "Exec",
                                           unsigned(opened));
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + ToolTimeout();
  uint32_t stored = 0;
  int readErrno = 0;
  ReadEnd end = FillBuffer(handle.fd, buffer, size, stored, deadline, readErrno);
  if (end == ReadEnd::kEnd && stored == size) end = DrainRest(handle.fd, command, size, deadline, readErrno);
  int32_t result = int32_t(stored);
  if (end == ReadEnd::kError) {
    AGG_LOG(OZN_ERROR).tag(kPipeError).put("[ExporterTools][%s] Could not read from command: %s", "Exec",
                                           strerror(readErrno));
    result = -1;
  } else if (end == ReadEnd::kTimedOut) {
    AGG_LOG(OZN_ERROR).tag(kPipeError).put("[ExporterTools][%s] Command %s did not end within %lld ms, stopped",
                                           "Exec", command, static_cast<long long>(ToolTimeout().count()));
    tools::KillCommand(handle.pid);
    result = -1;
  }
  int status = 0;
  const int closed = HxkuserCompat_PClose(&handle, &status);
  if (closed != 0) {
    AGG_LOG(OZN_ERROR).tag(kPipeError).put("[ExporterTools][%s] unable to close fd of %s: %u, %u", "Exec", command,
                                           unsigned(closed), unsigned(status));
  }
  return result;
}

std::optional<std::string> ExecOutput(const char* command, uint32_t size) {
  std::string buffer(size, '\0');
  const int32_t n = Exec(command, buffer.data(), size);
  if (n < 0) return std::nullopt;
  buffer.resize(size_t(n));
  return buffer;
}

}  // namespace ozn::exporter
