// One frame of the local message bus (4-byte big-endian length, then that
// many bytes) moved over a non-blocking socket bit by bit: filled
// until the whole frame has arrived, or written once and drained until all
// of it is sent. Each call does what the socket allows and remembers where
// it stopped. One frame per buffer; no locking.
#pragma once

#include <cstdint>
#include <memory>

#include "mpa/busclient/message_buffer.h"
#include "mpa/busclient/socket.h"

namespace OznMpa {

class LVBuffer {
 public:
  // What Write returns on a buffer that takes no more data: the 32-bit
  // pattern of -2.
  static constexpr uint64_t kNotAccepting = 0xFFFFFFFEu;

  LVBuffer();
  ~LVBuffer();
  LVBuffer(const LVBuffer&) = delete;
  LVBuffer& operator=(const LVBuffer&) = delete;

  // Bytes received in this call. A length over the frame limit throws
  // std::length_error before anything is allocated; socket exceptions pass
  // through with what arrived kept.
  uint64_t Fill(Socket& socket);
  // count + 4, or kNotAccepting.
  uint64_t Write(const uint8_t* bytes, uint64_t count);
  // Bytes sent in this call.
  uint64_t Drain(Socket& socket);
  uint64_t AllocateVBuffer(uint64_t count);

  bool IsFillComplete() const;
  // The announced value length, or 0 while filling or once drained.
  uint32_t MaxLength() const;
  uint64_t Length() const;
  bool IsEmpty() const { return LBuffer_->IsEmpty(); }
  void Clear();
  uint8_t* GetLBuffer() { return LBuffer_->GetBuffer(); }
  uint8_t* GetVBuffer() { return VBuffer_ ? VBuffer_->GetBuffer() : nullptr; }

  bool GetFillFlag() const { return fill_; }
  void EnableFill() { fill_ = true; }
  void DisableFill() { fill_ = false; }
  bool GetDrainFlag() const { return drain_; }
  void EnableDrain() { drain_ = true; }
  void DisableDrain() { drain_ = false; }

 private:
  std::shared_ptr<MessageBuffer> LBuffer_;
  std::shared_ptr<MessageBuffer> VBuffer_;
  bool fill_ = true;
  bool drain_ = false;
};

}  // namespace OznMpa
