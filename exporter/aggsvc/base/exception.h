// The thread library's error, also thrown by the validation of request keys.
#pragma once

#include <cstdint>
#include <string>

namespace ozn::exporter {

class Exception {
 public:
  Exception(std::string text, int32_t code) : text_(std::move(text)), code_(code) {}
  virtual ~Exception() = default;

  const std::string& Text() const { return text_; }
  // The system's error number, or 0.
  int32_t Code() const { return code_; }

 private:
  std::string text_;
  int32_t code_;
};

}  // namespace ozn::exporter
