// Decodes bytes as the envelope of a received frame: the input is split
// into stream-control, frame-message and payload parts of a legacy frame,
// decoded, and the decoded message is serialized again in every layout.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rpc/core/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ozn::rpc::ChunkHeader;
  using ozn::rpc::RpcFrame;
  if (size < 3) return 0;
  const size_t sc = data[0] % (size - 2 + 1 > 256 ? 256 : size - 2 + 1);
  const size_t rest = size - 2 - sc;
  const size_t fr = rest ? data[1] % (rest + 1) : 0;
  const uint8_t* p = data + 2;
  RpcFrame::ptr frame = RpcFrame::Allocate(RpcFrame::FrameFormat::LEGACY);
  frame->AddChunkDescriptor(ChunkHeader::STREAM_CONTROL, sc);
  frame->AddChunkDescriptor(ChunkHeader::FRAME, fr);
  frame->AddChunkDescriptor(ChunkHeader::PAYLOAD, rest - fr);
  frame->AlignWithChunkDescriptors();
  if (size > 2) std::memcpy(frame->body_view().data(), p, size - 2);
  ozn::rpc::OznRpcMessage msg;
  if (!msg.Deserialize(frame)) return 0;
  (void)msg.priority();
  (void)msg.DebugString(false);
  for (auto format : {RpcFrame::FrameFormat::TENTATIVE, RpcFrame::FrameFormat::LEGACY,
                      RpcFrame::FrameFormat::VERSION_2}) {
    (void)msg.Serialize(format);
  }
  return 0;
}
