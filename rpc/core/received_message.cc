#include "rpc/core/received_message.h"

#include "rpc/core/kept_blocks.h"

namespace ozn::rpc {
namespace {

// A message whose control parts were bigger than this goes back to the
// allocator rather than keep that much room.
constexpr size_t kKeptPartsBytes = 1024;

struct MessageKind {
  static void* Make() { return new OznRpcMessage(); }
  static void Drop(void* msg) { delete static_cast<OznRpcMessage*>(msg); }
};

typedef KeptStore<MessageKind> KeptMessages;

bool WorthKeeping(const OznRpcMessage& msg) {
  const RpcFrame::ptr& frame = msg.frame();
  if (!frame) return true;
  return frame->stream_control_view().size() + frame->frame_view().size() <= kKeptPartsBytes;
}

struct GiveBack {
  void operator()(OznRpcMessage* msg) const {
    if (!WorthKeeping(*msg)) {
      MessageKind::Drop(msg);
      return;
    }
    msg->Reset();
    KeptMessages::Give(msg);
  }
};

}  // namespace

boost::shared_ptr<OznRpcMessage> TakeReceivedMessage() {
  auto* msg = static_cast<OznRpcMessage*>(KeptMessages::Take());
  return boost::shared_ptr<OznRpcMessage>(msg, GiveBack(), KeptAllocator<OznRpcMessage>());
}

}  // namespace ozn::rpc
