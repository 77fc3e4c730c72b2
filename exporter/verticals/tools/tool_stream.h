// A host command's output read as a text stream, one line at a time, over
// the platform's pipe-open. Lines are bounded: a longer one is cut at the
// bound and the rest of it dropped, with `Truncated` telling so. The whole
// output and the time it may take are bounded too; past either the
// command is stopped and the stream ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "hxkuser/hxkcompat.h"

namespace ozn::exporter {

class ToolStream {
 public:
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxOutput = 1 << 20;

  ToolStream() = default;
  ~ToolStream();
  ToolStream(const ToolStream&) = delete;
  ToolStream& operator=(const ToolStream&) = delete;

  // 0, or the platform's code.
  int32_t Open(const std::string& command);
  // The next line without its line feed; false at the end of the output.
  bool ReadLine(std::string& line);
  bool Truncated() const { return truncated_; }
  // 0, or the platform's code; `status` gets the command's exit status.
  int32_t Close(int32_t& status);

 private:
  bool Fill();
  void Stop(const char* why);

  HxkuserCompat_PipeHandle handle_{-1, -1};
  std::string command_;
  std::string pending_;
  size_t read_ = 0;
  bool eof_ = true;
  bool truncated_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace ozn::exporter
