// A fixed-capacity byte buffer with a fill position and a drain position,
// filled from and drained to a non-blocking socket as far as it allows.
// Invariant: drain <= fill <= capacity. Not copied; shared by pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "mpa/busclient/socket.h"

namespace OznMpa {

class MessageBuffer {
 public:
  MessageBuffer() = default;
  explicit MessageBuffer(uint64_t size);
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  uint64_t MaxLength() const { return maxLength_; }
  // The first pending byte.
  uint8_t* GetBuffer() { return buffer_.get() + drainIdx_; }
  uint64_t Length() const;
  uint64_t Remain() const;
  bool IsEmpty() const { return Length() == 0; }
  bool IsFull() const { return Remain() == 0; }
  void Clear() { fillIdx_ = drainIdx_ = 0; }

  // Each moves as many bytes as fit (or are pending) and the socket takes;
  // the count moved.
  uint64_t Write(const uint8_t* bytes, uint64_t count);
  uint64_t Fill(Socket& socket, uint64_t count);
  uint64_t Fill(Socket& socket) { return Fill(socket, Remain()); }
  uint64_t Drain(Socket& socket, uint64_t count);
  uint64_t Drain(Socket& socket) { return Drain(socket, Length()); }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t maxLength_ = 0;
  uint64_t fillIdx_ = 0;
  uint64_t drainIdx_ = 0;
};

}  // namespace OznMpa
