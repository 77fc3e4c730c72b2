/*
 * Queues bytes in one linear array: Write() and Fill() append at the fill index, Drain() sends
 * from the drain index. The array does not wrap, so drained space comes back only through Clear().
 */
#include "mpa/busclient/message_buffer.h"

#include <algorithm>
#include <cstring>

#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

MessageBuffer::MessageBuffer(uint64_t size)
    : buffer_(std::make_unique<uint8_t[]>(size)), maxLength_(size) {}

uint64_t MessageBuffer::Length() const {
  MPA_ASSERT(fillIdx_ >= drainIdx_, "fillIdx < drainIdx");
  return fillIdx_ - drainIdx_;
}

uint64_t MessageBuffer::Remain() const {
  MPA_ASSERT(fillIdx_ <= maxLength_, "fillIdx > maxLength");
  // Counts only the room behind the fill index: capacity 100, filled 80, drained 50 gives 20, not
  // 70.
  return maxLength_ - fillIdx_;
}

uint64_t MessageBuffer::Write(const uint8_t* bytes, uint64_t count) {
  const uint64_t n = std::min(count, Remain());
  if (n == 0) return 0;
  std::memcpy(buffer_.get() + fillIdx_, bytes, n);
  fillIdx_ += n;
  return n;
}

uint64_t MessageBuffer::Fill(Socket& socket, uint64_t count) {
  const uint64_t n = std::min(count, Remain());
  if (n == 0) return 0;
  const uint64_t received = socket.RecvAll(buffer_.get() + fillIdx_, n);
  fillIdx_ += received;
  return received;
}

uint64_t MessageBuffer::Drain(Socket& socket, uint64_t count) {
  const uint64_t n = std::min(count, Length());
  if (n == 0) return 0;
  const uint64_t sent = socket.SendAll(buffer_.get() + drainIdx_, n);
  // Moves only past what the socket took; the rest stays pending.
  drainIdx_ += sent;
  return sent;
}

}  // namespace OznMpa
