// What the decoders share: parsing that keeps what was read, the update's
// operation, and the row shapes each object type's decoder builds its rows from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "agents/config/runtime/logger.h"
#include "agents/config/store/decoder.h"
#include "agents/config/store/message_format.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace CfgAgent::Decoder::detail {

namespace v = talvor::ozn::velkdb;

constexpr uint32_t OP_SET = v::OpMsg::SET;
constexpr uint32_t OP_CLEAR = v::OpMsg::CLEAR;
constexpr uint32_t OP_INSERT = v::OpMsg::INSERT;
constexpr uint32_t OP_APPEND = v::OpMsg::APPEND;
constexpr uint32_t OP_REMOVE = v::OpMsg::REMOVE;
constexpr uint32_t OP_UPDATE = v::OpMsg::UPDATE;

template <class M>
M Parse(const std::string& bytes) {
  M m;
  m.ParsePartialFromString(bytes);
  return m;
}

// The operation on the whole object; INVALID without `self`.
template <class W>
uint32_t SelfOp(const W& wrapper) {
  return static_cast<uint32_t>(wrapper.self().op());
}

inline bool Logs(int level) { return cfgAgentLogLevel >= level; }

// One tracked field of an object-with-properties type.
struct TrackedField {
  int number;
  uint32_t property;
};

// The rows of a SET or CLEAR of an object with properties (nothing for any
// other operation). `wire` is what `msg` was parsed from: a tracked field's
// value is its own bytes there (what a message holding only that field
// serializes to); a field the bytes do not show is taken out of `msg`.
void ObjectWithProperties(uint32_t type, const std::string& id, uint32_t op, google::protobuf::Message& msg,
                          const std::string& wire, const std::vector<TrackedField>& fields, UpdateList& rows);

// A fresh message of msg's type holding only the fields named, serialized;
// the fields are taken out of `msg`.
std::string TakeFields(google::protobuf::Message& msg, const std::vector<int>& numbers);
bool HasFieldNumber(const google::protobuf::Message& msg, int number);

// Whole message as received: SET {value, UPDATE}; CLEAR {old body, DELETE}
// or, without old body, the warning and no row.
void WholeMessageRows(uint32_t type, const std::string& id, uint32_t op, const MonitorUpdateMsg& update,
                      const char* noOldBodyWarning, UpdateList& rows);

}  // namespace CfgAgent::Decoder::detail
