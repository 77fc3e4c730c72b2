// What a peer writes as raw bytes, for tests that play a peer the RPC stack
// would never be: one that never reads, sends a frame in part, or opens more
// than it should.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <google/protobuf/message.h>

#include "rpc/core/context.h"
#include "rpc/core/frame.h"
#include "rpc/core/message.h"

namespace ozn::rpc::testing {

inline std::string FrameBytes(const OznRpcMessage& m, RpcFrame::FrameFormat format) {
  RpcFrame::ptr f = m.Serialize(format);
  return std::string(reinterpret_cast<const char*>(f->data()), f->size());
}

// What a raw peer writes first: the settings and the open of stream `id` to
// `service`.
inline std::vector<std::string> StreamStart(RpcFrame::FrameFormat format, const boost::uuids::uuid& id,
                                            const std::string& service) {
  std::vector<std::string> frames;
  OznRpcMessage settings;
  settings.mutable_settings()->set_version(1);
  frames.push_back(FrameBytes(settings, format));
  OznRpcMessage open;
  open.set_stream_id(id);
  open.mutable_stream_control()->set_service(service);
  open.mutable_stream_control()->set_open_stream(true);
  frames.push_back(FrameBytes(open, format));
  return frames;
}

// The one message of a call that sends a single request: its method, the
// caller's client id and the request.
inline std::string CallFrame(RpcFrame::FrameFormat format, const boost::uuids::uuid& id, uint64_t call_id,
                             const std::string& method, const std::string& client_id,
                             const google::protobuf::Message& request) {
  OznRpcMessage m;
  m.set_stream_id(id);
  m.set_call_id(call_id);
  m.set_full_method_name(method);
  ClientContext context;
  context.client_id = client_id;
  context.PackTo(m);
  m.set_payload(&request);
  return FrameBytes(m, format);
}

// A version-2 frame header of stream `id` announcing `body` bytes.
inline std::string HeaderAnnouncing(uint32_t body, char id = '\x11') {
  std::string header = std::string("\x01\x00\x00\x00", 4) + std::string(4, '\0') + std::string(16, id);
  std::memcpy(&header[4], &body, 4);
  return header;
}

}  // namespace ozn::rpc::testing
