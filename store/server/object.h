// Stored objects as the write path passes them around, and the statuses of
// store operations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "store/server/codec.h"

namespace ozn::velkdb {

class Schema;

// Codes as the store's RPC callers see them.
struct Status {
  enum Code { SUCCESS = 0, INVALID_ARGUMENT = 3, NOT_FOUND = 5, ALREADY_EXISTS = 6, PERMISSION_DENIED = 7,
              RESOURCE_EXHAUSTED = 8, FAILED_PRECONDITION = 9, ABORTED = 10, INTERNAL = 13, DATA_LOSS = 15,
              UNAUTHENTICATED = 16 };
  Code code = SUCCESS;
  std::string message;

  bool ok() const { return code == SUCCESS; }
  static Status Ok() { return {}; }
};

struct DbStatus;
// A database failure as a caller sees it: "LevelDB error: " + the database's
// text; corruption is DATA_LOSS, no open database FAILED_PRECONDITION, the
// rest INTERNAL.
Status LevelDbStatusText(const DbStatus& status);

// One object: type (full message name), id and body, each optional. The
// parsed message is kept after first use.
class VelkDbObject {
 public:
  VelkDbObject() = default;
  VelkDbObject(std::string type, std::string id, std::string body)
      : type_(std::move(type)), id_(std::move(id)), body_(std::move(body)) {}

  bool HasObjectType() const;
  const std::optional<std::string>& type() const { return type_; }
  const std::optional<std::string>& id() const { return id_; }
  const std::optional<std::string>& body() const { return body_; }
  size_t body_size() const { return body_ ? body_->size() : 0; }
  // Null when the type is unset or the body does not parse.
  const google::protobuf::Message* GetMessage(const Schema& schema) const;

 private:
  std::optional<std::string> type_;
  std::optional<std::string> id_;
  std::optional<std::string> body_;
  mutable std::shared_ptr<google::protobuf::Message> message_;
};

// One change of one object in the VDbs `vdb_ids`: `new_object` absent for a
// deletion, `old_object` absent for an object new to these VDbs.
struct ObjectChange {
  VelkDbObject new_object;
  VelkDbObject old_object;
  VDbSet vdb_ids;
};

using ObjectChanges = std::vector<ObjectChange>;

}  // namespace ozn::velkdb
