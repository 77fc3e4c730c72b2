/*
 * Maps database failures to the statuses callers see, and lets a stored object parse its body on
 * demand. GetMessage keeps the parsed message in the object, so later calls skip the parse.
 */
#include "store/server/object.h"

#include "store/server/db_access.h"
#include "store/server/log.h"
#include "store/server/schema.h"

namespace ozn::velkdb {

Status LevelDbStatusText(const DbStatus& status) {
  if (status.ok()) return {};
  Status::Code code = status.code == DbStatus::CORRUPTION ? Status::DATA_LOSS
                      : status.code == DbStatus::NOT_OPEN ? Status::FAILED_PRECONDITION
                                                          : Status::INTERNAL;
  return {code, "LevelDB error: " + status.message};
}

bool VelkDbObject::HasObjectType() const {
  if (type_) return true;
  if (body_) {
    VKD_LOG(OZN_ERROR, "VKD0204")
        .put("VelkDbObject: object_type_ not set but object_body_ is set to %s", body_->c_str());
  }
  return false;
}

const google::protobuf::Message* VelkDbObject::GetMessage(const Schema& schema) const {
  if (!type_) return nullptr;
  // An unset body parses as empty bytes. A failed parse leaves message_ null, so the next call
  // tries again.
  if (!message_) message_ = schema.ParseMessage(*type_, body_.value_or(std::string()));
  return message_.get();
}

}  // namespace ozn::velkdb
