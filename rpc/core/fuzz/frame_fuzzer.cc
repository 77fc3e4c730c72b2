// Feeds bytes to the frame reader as a connection would: 24 header bytes,
// then the body the header announces (as far as the input goes), then the
// chunk parser; a parsed frame is also converted between layouts.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rpc/core/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ozn::rpc::RpcFrame;
  if (size < RpcFrame::kHeaderSize) return 0;
  RpcFrame::ptr frame = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
  frame->PrepareToReadHeader();
  std::memcpy(frame->header_view().data(), data, RpcFrame::kHeaderSize);
  // Bodies the input cannot fill only cost time (zero-filled allocations of
  // up to 64 MiB); the too-big refusal still runs, it allocates nothing.
  size_t announced = 0;
  if ((data[0] & 0x80) != 0 || (data[0] & 0x0f) == 0) {
    RpcFrame::HeaderLegacy legacy;
    std::memcpy(&legacy, data, RpcFrame::kHeaderSize);
    announced = size_t{legacy.stream_control_size} + legacy.frame_size + legacy.payload_size;
  } else {
    RpcFrame::Header v2;
    std::memcpy(&v2, data, RpcFrame::kHeaderSize);
    if (v2.total_size <= RpcFrame::kMaxBodySize) announced = v2.total_size;
  }
  if (announced > size + 65536) return 0;
  frame->PrepareToReadBody();
  if (frame->payload_too_big()) return 0;
  const size_t body = frame->body_view().size();
  // A real peer that sends less than announced leaves the read pending;
  // here the rest is zero-filled.
  const size_t have = size - RpcFrame::kHeaderSize;
  if (body) std::memcpy(frame->body_view().data(), data + RpcFrame::kHeaderSize, have < body ? have : body);
  if (!frame->ParseBody()) return 0;
  (void)frame->ToString();
  for (auto format : {RpcFrame::FrameFormat::LEGACY, RpcFrame::FrameFormat::VERSION_2}) {
    RpcFrame::ptr converted = RpcFrame::Allocate(format);
    converted->ParseFrom(frame);
  }
  return 0;
}
