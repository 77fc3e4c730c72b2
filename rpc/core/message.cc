/*
 * Converts one stream message between its protobuf parts and a framed buffer. The outgoing payload
 * and the received frame are held apart: Serialize writes the two control messages and the
 * outgoing payload, while Deserialize parses the control messages and keeps the frame, so received
 * payload bytes are viewed in place. Both encoding paths measure a protobuf message before writing
 * it, because the writer uses the sizes that measuring cached. ScratchMessage relies on Reset to
 * hand one per-thread message from send to send.
 */
#include "rpc/core/message.h"

#include <cstring>

#include <google/protobuf/message.h>

#include "rpc/core/library_log_level.h"

namespace ozn::rpc {

boost::intrusive_ptr<SharedBuffer> serialize(const google::protobuf::Message& msg) {
  boost::intrusive_ptr<SharedBuffer> buffer = RpcFrame::AllocateBytes(msg.ByteSizeLong());
  if (!buffer->empty()) msg.SerializeWithCachedSizesToArray(buffer->data());
  return buffer;
}

void OznRpcMessage::set_has_payload(bool v) {
  if (v) {
    frame_.mutable_rpc_msg()->set_has_payload(true);
  } else {
    frame_.mutable_rpc_msg()->clear_has_payload();
  }
}

// A null buffer still sets the has_payload flag; Serialize then writes a zero-length payload
// chunk.
void OznRpcMessage::set_payload(const boost::intrusive_ptr<SharedBuffer>& buffer) {
  set_has_payload(true);
  payload_ = buffer;
}

void OznRpcMessage::set_payload(const google::protobuf::Message* msg) {
  set_has_payload(true);
  payload_ = serialize(*msg);
}

// The received frame goes too, since payload_size would otherwise fall back to its payload.
void OznRpcMessage::clear_payload() {
  set_has_payload(false);
  payload_.reset();
  received_.reset();
}

// An outgoing payload takes precedence here, whereas get_payload looks only at the received frame.
size_t OznRpcMessage::payload_size() const {
  if (payload_) return payload_->size();
  if (received_) return received_->payload_view().size();
  return 0;
}

cbyte_array_view OznRpcMessage::get_payload() const {
  if (!received_) return cbyte_array_view();
  return cbyte_array_view(received_->payload_view().data(), received_->payload_view().size());
}

bool OznRpcMessage::has_frame() const { return received_ && !received_->frame_view().empty(); }

bool OznRpcMessage::has_stream_control() const {
  return received_ && !received_->stream_control_view().empty();
}

RpcFrame::ptr OznRpcMessage::Serialize(RpcFrame::FrameFormat format) const {
  // Named only for the refusal lines.
  auto name_of = [this] {
    RpcFrame::HeaderLegacy named;
    std::memcpy(named.stream_id, stream_id_.data, 16);
    return named.ToString();
  };

  const talvor::ozn::rpc::StreamControlMsg* control = &stream_control_;
  talvor::ozn::rpc::StreamControlMsg shortened;
  size_t sc = stream_control_.ByteSizeLong();
  if (sc > RpcFrame::kMaxStreamControlSize && stream_control_.has_deprecated_close_reason()) {
    shortened = stream_control_;
    shortened.set_deprecated_close_reason(std::string());
    // The emptied reason is still present, so bare already counts its tag and a one-byte length. A
    // reason of 128 bytes or more needs a second length byte, which the 253 leaves room for: with
    // bare at 53, 200 bytes are kept and the total is 254, within 255.
    const size_t bare = shortened.ByteSizeLong();
    if (bare <= 253) {
      const std::string& reason = stream_control_.deprecated_close_reason();
      shortened.set_deprecated_close_reason(reason.substr(0, 253 - bare));
      OZN_RPC_LOG(OZN_WARNING)
          .put("OznRpcMessage: Close reason truncated from %zu to %zu bytes", reason.size(),
               253 - bare);
    } else {
      shortened.clear_deprecated_close_reason();
      OZN_RPC_LOG(OZN_WARNING).put("OznRpcMessage: Close reason removed");
    }
    // Measuring again also caches the sizes that the write of the shortened copy depends on. If
    // the copy is still too long, sc keeps the original size and the check below refuses the
    // message.
    const size_t again = shortened.ByteSizeLong();
    if (again <= RpcFrame::kMaxStreamControlSize) {
      control = &shortened;
      sc = again;
    }
  }
  if (sc > RpcFrame::kMaxStreamControlSize) {
    OZN_RPC_LOG(OZN_WARNING)
        .put("OznRpcMessage: Stream control size is over maximum (%zu/%zu) for %s", sc,
             RpcFrame::kMaxStreamControlSize, name_of().c_str());
    return RpcFrame::ptr();
  }
  const size_t fr = frame_.ByteSizeLong();
  if (fr > RpcFrame::kMaxFrameSize) {
    OZN_RPC_LOG(OZN_WARNING)
        .put("OznRpcMessage: Frame size is over maximum (%zu/%zu) for %s", fr,
             RpcFrame::kMaxFrameSize, name_of().c_str());
    return RpcFrame::ptr();
  }
  const size_t pl = payload_ ? payload_->size() : 0;
  if (pl > RpcFrame::kMaxPayloadSize) {
    OZN_RPC_LOG(OZN_WARNING)
        .put("OznRpcMessage: Payload size is over maximum (%zu/%zu) for %s", pl,
             RpcFrame::kMaxPayloadSize, name_of().c_str());
    return RpcFrame::ptr();
  }
  // The capacity covers the header, three chunk headers and all parts. The descriptors must be
  // added and aligned before the views are used, as they determine where each part lies.
  RpcFrame::ptr frame =
      RpcFrame::AllocateToWrite(format, RpcFrame::kHeaderSize + 3 * RpcFrame::kChunkHeaderSize + sc + fr + pl);
  frame->SetStreamId(stream_id_);
  frame->AddChunkDescriptor(ChunkHeader::STREAM_CONTROL, sc);
  frame->AddChunkDescriptor(ChunkHeader::FRAME, fr);
  frame->AddChunkDescriptor(ChunkHeader::PAYLOAD, pl);
  frame->AlignWithChunkDescriptors();
  OZN_RPC_LOG(OZN_TRACE).put("OznRpcMessage: Serializing %s", frame->ToString().c_str());
  if (sc) control->SerializeWithCachedSizesToArray(frame->stream_control_view().data());
  if (fr) frame_.SerializeWithCachedSizesToArray(frame->frame_view().data());
  if (pl) copy(cbyte_array_view(payload_->data(), pl), frame->payload_view());
  return frame;
}

bool OznRpcMessage::Deserialize(const RpcFrame::ptr& frame) {
  const byte_array_view sc = frame->stream_control_view();
  if (!stream_control_.ParseFromArray(sc.data(), static_cast<int>(sc.size()))) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC400").put("OznRpcMessage: Failed to parse StreamControlMsg");
    return false;
  }
  const byte_array_view fr = frame->frame_view();
  if (!frame_.ParseFromArray(fr.data(), static_cast<int>(fr.size()))) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC400").put("OznRpcMessage: Failed to parse FrameMsg");
    return false;
  }
  // Reached only once both parts have parsed, so a failed call leaves the earlier frame, stream id
  // and version in place, though the control messages may already have changed.
  received_ = frame;
  stream_id_ = frame->GetStreamId();
  version_ = frame->GetVersion();
  return true;
}

std::string OznRpcMessage::DebugString(bool multiline) const {
  return multiline ? frame_.DebugString() : frame_.ShortDebugString();
}

void OznRpcMessage::Reset() {
  stream_control_.Clear();
  frame_.Clear();
  received_.reset();
  stream_id_ = boost::uuids::uuid{};
  payload_.reset();
  version_ = 0;
}

struct ScratchMessage::Slot {
  OznRpcMessage msg;
  bool busy = false;
};

// A nested use finds the kept message busy and builds its own, leaving slot_ null so that its
// destructor does not release the outer one. The object must be destroyed on the thread that made
// it, because slot_ points to thread-local storage.
ScratchMessage::ScratchMessage() {
  thread_local Slot kept;
  if (kept.busy) {
    msg_ = &own_.emplace();
    return;
  }
  kept.busy = true;
  slot_ = &kept;
  msg_ = &kept.msg;
}

// Resetting on release, not on the next use, keeps an idle thread from holding on to payload
// buffers and frames.
ScratchMessage::~ScratchMessage() {
  if (!slot_) return;
  slot_->msg.Reset();
  slot_->busy = false;
}

}  // namespace ozn::rpc
