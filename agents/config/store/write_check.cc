/*
 * Filters a list of store requests in place, logging and deleting each operation whose object has
 * no usable key. DropUnkeyedWrites walks the requests and their operations, Fault picks the bytes
 * that identify the object for that kind of operation, and KeyFault parses them into the message
 * that Prototype finds for the type, then asks ObjectId for the key. A fault travels back as text
 * that completes the log line; an empty optional means the operation stays.
 */
#include "agents/config/store/write_check.h"

#include <memory>
#include <optional>
#include <string>

#include "agents/config/runtime/logger.h"
#include "store/common/object_id.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_types.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
namespace pb = google::protobuf;

namespace {

// The message of a type, as the type's own name for it says; null for a
// type without one.
const pb::Message* Prototype(v::ObjectType type) {
  // Works by reflection: the enum value carries the message's full name as an option, and the
  // generated pool knows only types linked into the binary. A number outside the enum, an unset
  // option and an unknown name all give null.
  const pb::EnumValueDescriptor* value = v::ObjectType_descriptor()->FindValueByNumber(type);
  if (value == nullptr || !value->options().HasExtension(v::full_qualified_name)) return nullptr;
  const pb::Descriptor* message =
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName(value->options().GetExtension(v::full_qualified_name));
  return message == nullptr ? nullptr : pb::MessageFactory::generated_factory()->GetPrototype(message);
}

// What is wrong with the object `bytes` of `type` stands for, as the store
// keys it; nothing when it takes it.
std::optional<std::string> KeyFault(v::ObjectType type, const std::string& bytes) {
  const pb::Message* prototype = Prototype(type);
  if (prototype == nullptr) return "an object of a type without its message";
  std::unique_ptr<pb::Message> object(prototype->New());
  if (!object->ParseFromString(bytes)) return "an object that does not parse";
  const std::optional<std::string> id = ozn::velkdb::ObjectId(*object);
  if (!id || id->empty()) return "an object without its id";
  return std::nullopt;
}

// Copy and flush_by_block_id are counted but not looked into. A delete's embedded_id is parsed as
// the same message type as a full body, so it meets the same key test.
std::optional<std::string> Fault(const v::ModifyMsg& item) {
  const int set = item.has_put() + item.has_delete_() + item.has_flush() + item.has_patch() + item.has_copy() +
                  item.has_flush_by_block_id();
  if (set != 1) return "an operation of " + std::to_string(set) + " kinds";
  if (item.has_put()) {
    if (!item.put().has_object() || !item.put().object().has_object_body()) return "a put without its object";
    return KeyFault(item.put().object().object_type(), item.put().object().object_body());
  }
  if (item.has_delete_()) {
    if (!item.delete_().has_object() || !item.delete_().object().has_embedded_id()) {
      return "a delete without its object";
    }
    return KeyFault(item.delete_().object().object_type(), item.delete_().object().embedded_id());
  }
  if (item.has_patch()) {
    if (!item.patch().has_value() || !item.patch().has_op_msg()) return "a patch without its value";
    return KeyFault(item.patch().object_type(), item.patch().value());
  }
  if (item.has_flush() && !item.flush().has_object_type()) return "a flush without its type";
  return std::nullopt;
}

}  // namespace

size_t DropUnkeyedWrites(std::list<v::ModifyRequestMsg>& requests) {
  size_t dropped = 0;
  for (auto request = requests.begin(); request != requests.end();) {
    auto* items = request->mutable_modify();
    const int before = items->size();
    for (int i = 0; i < items->size();) {
      const std::optional<std::string> fault = Fault(items->Get(i));
      if (!fault) {
        ++i;
        continue;
      }
      CFGAGENT_LOG(LEVEL_ERROR, "VelkdbClient: not writing %1 to the store: %2", *fault,
                   items->Get(i).ShortDebugString())
          .tag("errorCode:LCP00028");
      // The index stays put because the rest slides down: with the second of three items bad, i is
      // 1 before and after, and then names the former third.
      items->DeleteSubrange(i, 1);
      ++dropped;
    }
    // A request that arrived without operations is kept; only one emptied here is erased.
    request = items->empty() && before > 0 ? requests.erase(request) : std::next(request);
  }
  return dropped;
}

}  // namespace CfgAgent
