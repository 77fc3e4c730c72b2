// How the management libraries build a request and read a result: a
// zero-filled request of the device's size, the one-record Get and the list
// Get over a transfer buffer, each freeing all it allocated when it fails.
#pragma once

#include <cstdint>
#include <cstring>

#include "gnrhxk/gnrhxk_access.h"

namespace gnrhxk {

// The request record, built on the caller's stack and zero before any field.
template <uint32_t N>
struct Request {
  static constexpr uint32_t kSize = N;
  uint8_t bytes[N] = {};

  Request& Text(uint32_t offset, uint32_t width, const char* text) {
    GnrhxkBoundedCopy(Field(offset, width), width, text);
    return *this;
  }
  Request& Plain(uint32_t offset, uint32_t width, const char* text) {
    GnrhxkPlainCopy(Field(offset, width), width, text);
    return *this;
  }
  Request& Bytes(uint32_t offset, const void* from, uint32_t width) {
    if (from != nullptr) std::memcpy(Field(offset, width), from, width);
    return *this;
  }
  template <typename T>
  Request& Put(uint32_t offset, T value) {
    std::memcpy(Field(offset, sizeof value), &value, sizeof value);
    return *this;
  }
  Request& U8(uint32_t offset, uint8_t v) { return Put(offset, v); }
  Request& U16(uint32_t offset, uint16_t v) { return Put(offset, v); }
  Request& U32(uint32_t offset, uint32_t v) { return Put(offset, v); }
  Request& U64(uint32_t offset, uint64_t v) { return Put(offset, v); }

  // The argument record of this request and an output buffer (none when
  // `out` is null).
  GnrIoctlData Arg(void* out = nullptr, uint32_t outLen = 0) {
    return {N, reinterpret_cast<uint64_t>(bytes), out != nullptr ? outLen : 0u, reinterpret_cast<uint64_t>(out)};
  }

 private:
  char* Field(uint32_t offset, uint32_t width) {
    static_assert(N > 0);
    // A field beyond the record is the library's own mistake, not the caller's.
    if (offset + width > N) __builtin_trap();
    return reinterpret_cast<char*>(bytes + offset);
  }
};

// Copies one module record (`recordSize` bytes at `from`) into one result
// entry at `to`, which is zero.
using Convert = void (*)(const uint8_t* from, uint8_t* to);

// A list family: the module's record, the result's entry, how many entries
// a result holds, and the transfer buffer (0: maxEntries × recordSize).
struct ListShape {
  uint32_t recordSize;
  uint32_t entrySize;
  uint32_t maxEntries;
  uint32_t transferLen = 0;
};

// Where a command goes and what it carries in.
struct Command {
  const char* device;
  int number;
  const void* in;
  uint32_t inLen;
};

// Sends the command with a transfer buffer and walks the whole records it
// returns into `holder` (allocated zero by the caller). On failure the
// holder's array is freed and the holder zero again.
int FillList(const Command& c, const ListShape& shape, Convert convert, GnrhxkList* holder);
// Allocates the holder, fills it, and stores it (or null on failure).
int GetList(const Command& c, const ListShape& shape, Convert convert, GnrhxkList** result);
// One record of `recordSize` bytes converted into a zero-filled result of
// `resultSize` bytes; a reply shorter than one record is EBADMSG.
int GetRecord(const Command& c, uint32_t recordSize, uint32_t resultSize, Convert convert, void** result);
// The command with `out` as the output buffer of `outLen` bytes; on success
// `*produced` (when given) is the number of bytes the module wrote.
int Send(const Command& c, void* out, uint32_t outLen, uint32_t* produced = nullptr);

// A byte-for-byte copy of records whose layout the library does not change.
template <uint32_t Size>
void CopyRecord(const uint8_t* from, uint8_t* to) {
  std::memcpy(to, from, Size);
}

// Field-by-field copies.
inline void CopyAt(const uint8_t* from, uint8_t* to, uint32_t offset, uint32_t width) {
  std::memcpy(to + offset, from + offset, width);
}
// A text field of the module's record: at most width - 1 characters and NUL.
inline void CopyTextAt(const uint8_t* from, uint8_t* to, uint32_t offset, uint32_t width) {
  const char* text = reinterpret_cast<const char*>(from + offset);
  std::memcpy(to + offset, text, strnlen(text, width - 1));
}

}  // namespace gnrhxk
