#include "mpa/busclient/lv_buffer.h"

#include <cstring>
#include <stdexcept>

#include "mpa/busclient/frame.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

LVBuffer::LVBuffer() : LBuffer_(std::make_shared<MessageBuffer>(kFramePrefixSize)) {}

LVBuffer::~LVBuffer() {
  fill_ = false;
  drain_ = false;
}

uint64_t LVBuffer::AllocateVBuffer(uint64_t count) {
  MPA_ASSERT(!VBuffer_, "VBuffer != NULL");
  VBuffer_ = std::make_shared<MessageBuffer>(count);
  return count;
}

uint64_t LVBuffer::Fill(Socket& socket) {
  if (!fill_) return 0;
  uint64_t received = 0;
  if (!LBuffer_->IsFull()) {
    received += LBuffer_->Fill(socket);
    if (LBuffer_->IsFull()) {
      FramePrefix prefix;
      std::memcpy(&prefix, LBuffer_->GetBuffer(), sizeof prefix);
      // The length comes from the peer: bound it before allocating.
      if (prefix.Length() > kMaxFrameLength) {
        MPA_LOG(OZN_ERROR).tag("errorCode:MPA131")
            .put("Frame of %u bytes is over the limit of %u bytes", prefix.Length(), kMaxFrameLength);
        throw std::length_error("frame over the limit");
      }
      AllocateVBuffer(prefix.Length());
    }
  }
  if (!VBuffer_) return received;
  received += VBuffer_->Fill(socket);
  if (VBuffer_->IsFull()) {
    fill_ = false;
    drain_ = true;
  }
  return received;
}

uint64_t LVBuffer::Write(const uint8_t* bytes, uint64_t count) {
  if (!fill_) return kNotAccepting;
  FramePrefix prefix;
  prefix.SetLength(static_cast<uint32_t>(count));
  LBuffer_->Write(reinterpret_cast<const uint8_t*>(&prefix), sizeof prefix);
  AllocateVBuffer(count);
  VBuffer_->Write(bytes, count);
  fill_ = false;
  drain_ = true;
  return count + kFramePrefixSize;
}

uint64_t LVBuffer::Drain(Socket& socket) {
  if (!drain_) return 0;
  uint64_t sent = 0;
  if (!LBuffer_->IsEmpty()) sent += LBuffer_->Drain(socket);
  if (LBuffer_->IsEmpty() && VBuffer_) sent += VBuffer_->Drain(socket);
  if (!VBuffer_ || VBuffer_->IsEmpty()) {
    fill_ = false;
    drain_ = false;
  }
  return sent;
}

bool LVBuffer::IsFillComplete() const { return LBuffer_->IsFull() && VBuffer_ && VBuffer_->IsFull(); }

uint32_t LVBuffer::MaxLength() const {
  if (fill_ || LBuffer_->Length() != kFramePrefixSize) return 0;
  FramePrefix prefix;
  std::memcpy(&prefix, LBuffer_->GetBuffer(), sizeof prefix);
  return prefix.Length();
}

uint64_t LVBuffer::Length() const { return LBuffer_->Length() + (VBuffer_ ? VBuffer_->Length() : 0); }

void LVBuffer::Clear() {
  LBuffer_->Clear();
  if (VBuffer_) VBuffer_->Clear();
}

}  // namespace OznMpa
