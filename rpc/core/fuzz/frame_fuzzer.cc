// Feeds bytes to the frame reader as a connection does: 24 header bytes,
// then the body the header announces appended as it comes (as far as the
// input goes), then the chunk parser; a parsed frame is also converted
// between layouts and rebuilt around a new stream control, as a relay does.
// Odd-sized inputs read under the connection's default frame limit, even
// ones under a limit of half the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rpc/core/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ozn::rpc::RpcFrame;
  if (size < RpcFrame::kHeaderSize) return 0;
  RpcFrame::ptr frame = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
  const size_t limit = (size & 1) != 0 ? RpcFrame::kMaxBodySize : size / 2;
  const size_t body = frame->ReadHeaderOnly(data, limit);
  // Bodies the input cannot fill only cost time; a real peer that sends
  // less than announced leaves the read pending, here the rest is zeros.
  if (body > size + 65536) return 0;
  const size_t have = size - RpcFrame::kHeaderSize;
  const size_t taken = have < body ? have : body;
  frame->append(data + RpcFrame::kHeaderSize, taken);
  if (taken < body) frame->resize(RpcFrame::kHeaderSize + body);
  frame->FinishRead();
  if (frame->payload_too_big()) return 0;
  if (!frame->ParseBody()) return 0;
  (void)frame->ToString();
  for (auto format : {RpcFrame::FrameFormat::LEGACY, RpcFrame::FrameFormat::VERSION_2}) {
    RpcFrame::ptr converted = RpcFrame::Allocate(format);
    converted->ParseFrom(frame);
  }
  const std::string control(reinterpret_cast<const char*>(data), taken < 300 ? taken : 300);
  (void)RpcFrame::WithStreamControl(
      *frame, ozn::cbyte_array_view(reinterpret_cast<const uint8_t*>(control.data()), control.size()));
  return 0;
}
