// The daemon's logging hooks, the packet counters and the hex dump.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "pktfiluser/pktfiluser.h"

namespace {

constexpr size_t kLogText = 256;  // 255 characters and the NUL
constexpr int kLog1MaxLevel = 5;
constexpr int kDumpLine = 16;

// Messages are dropped while no logger is set. The text lives on this stack frame, so a logger
// that wants to keep it must copy it before returning.
void Emit(uint32_t level, const char* fmt, va_list args) {
  if (Log_PKFU == nullptr) return;
  char text[kLogText];
  std::vsnprintf(text, sizeof text, fmt, args);
  Log_PKFU(level, text);
}

}  // namespace

extern "C" {

PktfilUserLogFn Log_PKFU = nullptr;
uint64_t pktFreedCount = 0, pktFreedCountError = 0, pktFreedCountCopy = 0, pktOutCount = 0;

void info_log(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Emit(1, fmt, args);
  va_end(args);
}

void error_log(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Emit(2, fmt, args);
  va_end(args);
}

void debug_log(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Emit(3, fmt, args);
  va_end(args);
}

// Goes straight to stderr whether or not a logger is set, and adds no newline. Levels above 5 are
// dropped.
void Log1(int level, const char* fmt, ...) {
  if (level > kLog1MaxLevel) return;
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stderr, fmt, args);
  va_end(args);
}

uint64_t GetPktFreeCount(void) { return pktFreedCount; }
uint64_t GetPktFreeCountError(void) { return pktFreedCountError; }
uint64_t GetPktFreeCountCopy(void) { return pktFreedCountCopy; }
uint64_t GetPktOutCount(void) { return pktOutCount; }

// Sixteen bytes a line: offset, hex, and the printable ones as text.
void hexDump(const void* data, int length) {
  if (length == 0) {
    std::printf("libpktfiluser:   ZERO LENGTH\n");
    return;
  }
  if (length < 0) {
    std::printf("libpktfiluser:   NEGATIVE LENGTH: %i\n", length);
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  std::string chars;
  // A line's text column can be printed only once its bytes are known, so each new line first
  // finishes the one before, and the last is finished after the loop.
  for (int i = 0; i < length; ++i) {
    if (i % kDumpLine == 0) {
      if (i != 0) std::printf("  %s\n", chars.c_str());
      chars.clear();
      std::printf("  %04x ", i);
    }
    std::printf(" %02x", p[i]);
    chars.push_back(p[i] >= 0x20 && p[i] <= 0x7e ? char(p[i]) : '.');
  }
  // Pads a short last line by three columns for each missing byte, so its text lines up: 18 bytes
  // leave 14 gaps, or 42 spaces. A full last line gets none.
  for (int i = length; i % kDumpLine != 0; ++i) std::printf("   ");
  std::printf("  %s\n", chars.c_str());
}

}  // extern "C"
