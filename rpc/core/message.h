// One stream message: stream id, stream control, frame message and payload,
// and its conversion to and from an RpcFrame.
//
// Limits, whatever the layout: stream control 255 encoded bytes, frame
// message 65535, payload 64 MiB. An over-long close reason is shortened (or
// dropped) rather than failing the stream close.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "common/core/array_view.h"
#include "common/core/shared_buffer.h"
#include "rpc/core/frame.h"
#include "rpc/core/types.h"
#include "talvor/ozn/rpc/ozn_rpc.pb.h"

namespace google::protobuf {
class Message;
}

namespace ozn::rpc {

// A new buffer of exactly the message's encoded size holding its encoding.
boost::intrusive_ptr<SharedBuffer> serialize(const google::protobuf::Message& msg);

class OznRpcMessage {
 public:
  OznRpcMessage() = default;

  const boost::uuids::uuid& stream_id() const { return stream_id_; }
  void set_stream_id(const boost::uuids::uuid& id) { stream_id_ = id; }
  unsigned version() const { return version_; }

  const std::string& service() const { return stream_control_.service(); }
  bool open_stream() const { return stream_control_.open_stream(); }
  bool ack_stream() const { return stream_control_.ack_stream(); }
  bool close_stream() const { return stream_control_.close_stream(); }

  StreamPriority priority() const { return Priority_WireToStream(stream_control_.priority()); }
  bool has_priority() const { return stream_control_.has_priority(); }
  void set_priority(StreamPriority p) { stream_control_.set_priority(static_cast<uint32_t>(p)); }

  const std::string& destination() const { return stream_control_.destination(); }
  bool has_destination() const { return stream_control_.has_destination(); }
  void set_destination(const std::string& d) { stream_control_.set_destination(d); }

  uint64_t stream_byte_offset() const { return stream_control_.window_update().byte_offset(); }
  bool has_stream_byte_offset() const {
    return stream_control_.has_window_update() && stream_control_.window_update().has_byte_offset();
  }
  void set_stream_byte_offset(uint64_t v) {
    stream_control_.mutable_window_update()->set_byte_offset(v);
  }

  uint64_t connection_byte_offset() const { return frame_.window_update().byte_offset(); }
  bool has_connection_byte_offset() const {
    return frame_.has_window_update() && frame_.window_update().has_byte_offset();
  }
  void set_connection_byte_offset(uint64_t v) { frame_.mutable_window_update()->set_byte_offset(v); }

  uint64_t call_id() const { return frame_.rpc_msg().call_id(); }
  bool has_call_id() const { return frame_.has_rpc_msg() && frame_.rpc_msg().has_call_id(); }
  void set_call_id(uint64_t id) { frame_.mutable_rpc_msg()->set_call_id(id); }

  const std::string& full_method_name() const { return frame_.rpc_msg().method(); }
  void set_full_method_name(const std::string& m) { frame_.mutable_rpc_msg()->set_method(m); }
  // A method's static name goes in without a string made for it first, into
  // the room an earlier name left.
  void set_full_method_name(const char* m) { frame_.mutable_rpc_msg()->mutable_method()->assign(m); }

  bool cancel_call() const { return frame_.rpc_msg().cancel_call(); }
  void set_cancel_call(bool v) { frame_.mutable_rpc_msg()->set_cancel_call(v); }

  bool has_payload() const { return frame_.rpc_msg().has_payload(); }
  // False removes the field, so it is absent on the wire.
  void set_has_payload(bool v);

  const talvor::ozn::rpc::StreamControlMsg& stream_control() const { return stream_control_; }
  talvor::ozn::rpc::StreamControlMsg* mutable_stream_control() { return &stream_control_; }
  const talvor::ozn::rpc::FrameMsg& frame_msg() const { return frame_; }
  talvor::ozn::rpc::FrameMsg* mutable_frame_msg() { return &frame_; }
  const talvor::ozn::rpc::HeadersMsg& header() const { return frame_.header(); }
  talvor::ozn::rpc::HeadersMsg* mutable_header() { return frame_.mutable_header(); }
  const talvor::ozn::rpc::RpcControlMsg& rpc_control() const { return frame_.rpc_msg(); }
  talvor::ozn::rpc::RpcControlMsg* mutable_rpc_control() { return frame_.mutable_rpc_msg(); }
  bool has_settings() const { return frame_.has_settings(); }
  const talvor::ozn::rpc::SettingsMsg& settings() const { return frame_.settings(); }
  talvor::ozn::rpc::SettingsMsg* mutable_settings() { return frame_.mutable_settings(); }

  // The payload to send, shared (not copied).
  void set_payload(const boost::intrusive_ptr<SharedBuffer>& buffer);
  void set_payload(const google::protobuf::Message* msg);
  // Drops the outgoing payload and the received frame.
  void clear_payload();
  size_t payload_size() const;
  // Views into the received frame; empty for a message that holds none.
  cbyte_array_view get_payload() const;
  bool has_frame() const;
  bool has_stream_control() const;
  const boost::intrusive_ptr<SharedBuffer>& outgoing_payload() const { return payload_; }
  const RpcFrame::ptr& frame() const { return received_; }

  // Empty result (and a WARNING) when a part exceeds its limit.
  RpcFrame::ptr Serialize(RpcFrame::FrameFormat format) const;
  // False (ERROR RPC400) when a schema message does not decode.
  bool Deserialize(const RpcFrame::ptr& frame);

  // Text of the frame message: multi-line form or one-line short form.
  std::string DebugString(bool multiline) const;

  // As a new message, but the parts already made keep their memory for the
  // next use; lets go of the payload and the received frame.
  void Reset();

 private:
  talvor::ozn::rpc::StreamControlMsg stream_control_;
  talvor::ozn::rpc::FrameMsg frame_;
  RpcFrame::ptr received_;
  boost::uuids::uuid stream_id_{};
  boost::intrusive_ptr<SharedBuffer> payload_;
  unsigned version_ = 0;
};

// A message to build and send at once, taken from one kept per thread, so a
// call's sends do not make their control parts anew each time. A send begun
// while the thread's message is in use (one made from a callback of another)
// gets a message of its own.
class ScratchMessage {
 public:
  ScratchMessage();
  ~ScratchMessage();
  ScratchMessage(const ScratchMessage&) = delete;
  ScratchMessage& operator=(const ScratchMessage&) = delete;

  OznRpcMessage& operator*() { return *msg_; }
  OznRpcMessage* operator->() { return msg_; }

 private:
  struct Slot;
  Slot* slot_ = nullptr;
  OznRpcMessage* msg_ = nullptr;
  std::optional<OznRpcMessage> own_;
};

}  // namespace ozn::rpc
