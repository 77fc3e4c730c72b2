/*
 * Loads a serialized FileDescriptorSet at run time and answers questions about its types from
 * tables built at load: ids and names, parents and children, and the rights of clients. LoadSchema
 * checks the file before it replaces a member, then fills the tables in order, since rights are
 * worked out from the domains found with the object types. Messages are made from the loaded
 * descriptors by a dynamic factory and handled through reflection. An object's type may be carried
 * as an enum field or as an unknown varint, and GetObjectType reads either.
 */
#include "store/server/schema.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <google/protobuf/descriptor.pb.h>

#include "store/common/object_id.h"
#include "store/server/codec.h"
#include "store/server/log.h"
#include "store/server/redact.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace ozn::velkdb {

namespace pb = google::protobuf;
namespace opt = talvor::ozn::velkdb;

namespace {

// GetParentTypes and GetChildTypes return this by reference when a type has no entry, so it has to
// live as long as the program.
const std::set<std::string> kNoTypes;
constexpr char kOpMsgName[] = "talvor.ozn.velkdb.OpMsg";

using ParentMap = std::unordered_map<std::string, std::set<std::string>>;

// Collects the parent types named by the fields of a message and of the messages nested in it. A
// field that names a parent is not searched further.
void NestedParents(const pb::Descriptor* type, std::set<std::string>& parents,
                   std::set<const pb::Descriptor*>& seen) {
  // Message types may contain themselves, directly or through others; without this check the
  // recursion would not end.
  if (!seen.insert(type).second) return;
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    const std::string& parent = f->options().GetExtension(opt::parent_key);
    if (!parent.empty()) {
      parents.insert(parent);
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      NestedParents(f->message_type(), parents, seen);
    }
  }
}

// Only top-level messages with an object type id count as objects. One without parents still gets
// an entry, with an empty set.
ParentMap ComputeParents(const std::vector<const pb::FileDescriptor*>& files) {
  ParentMap parents;
  for (const pb::FileDescriptor* file : files) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* type = file->message_type(i);
      if (!type->options().HasExtension(opt::object_type_id)) continue;
      std::set<const pb::Descriptor*> seen;
      std::set<std::string> set;
      NestedParents(type, set, seen);
      parents[type->full_name()] = std::move(set);
    }
  }
  return parents;
}

// A parent-key cycle as "A -> B -> A", empty when there is none. Change
// notification orders types parents first and cannot order a cycle, so such a
// schema is refused when it is loaded.
std::string FindCycle(const ParentMap& parents) {
  enum Mark { kNew, kOnPath, kDone };
  std::unordered_map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::string cycle;
  // A depth-first walk from child to parent, with the types of the current branch in `path`. It
  // returns true once a cycle is found, and each caller up the branch then stops at once.
  std::function<bool(const std::string&)> visit = [&](const std::string& type) {
    // A type seen for the first time gets the zero mark, which is kNew.
    Mark& mark = marks[type];
    if (mark == kDone) return false;
    if (mark == kOnPath) {
      // The cycle starts where the type first stands in the path, so the way into it is left out:
      // with A -> B, B -> C and C -> B, the path is A, B, C and the text is "B -> C -> B".
      auto from = std::find(path.begin(), path.end(), type);
      for (auto it = from; it != path.end(); ++it) cycle += *it + " -> ";
      cycle += type;
      return true;
    }
    mark = kOnPath;
    path.push_back(type);
    auto it = parents.find(type);
    if (it != parents.end()) {
      for (const std::string& parent : it->second) {
        if (visit(parent)) return true;
      }
    }
    path.pop_back();
    marks[type] = kDone;
    return false;
  };
  std::vector<std::string> types;
  for (const auto& [type, unused] : parents) types.push_back(type);
  // The map has no fixed order; sorting makes the same schema report the same cycle each time.
  std::sort(types.begin(), types.end());
  for (const std::string& type : types) {
    if (visit(type)) return cycle;
  }
  return {};
}

}  // namespace

Schema::Schema(std::string package_prefix) : package_prefix_(std::move(package_prefix)) {}

Schema::Schema(const std::string& path, std::string package_prefix)
    : package_prefix_(std::move(package_prefix)) {
  LoadSchema(path);
}

// Everything that can fail happens before the first member is changed, so a refused file leaves
// the schema loaded before in use. After that point the load succeeds, even if the tables stay
// partly empty for want of an enum.
bool Schema::LoadSchema(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  pb::FileDescriptorSet set;
  if (!set.ParseFromString(bytes.str())) {
    VKD_LOG(OZN_ERROR, "VKD0202").put("Failed to parse schema proto file: %s,", path.c_str());
    return false;
  }
  // A file that cannot be opened also ends here: it reads as no bytes, which parse as a valid,
  // empty set.
  if (set.file_size() == 0) {
    VKD_LOG(OZN_ERROR, "VKD0202").put("FileDescriptorSet does not contain a file");
    return false;
  }
  auto loaded = std::make_shared<Loaded>();
  loaded->pool = std::make_unique<pb::DescriptorPool>();
  std::vector<const pb::FileDescriptor*> files;
  for (const pb::FileDescriptorProto& file : set.file()) {
    // BuildFile finds imports only among the files already in this pool, so the set must list each
    // file after those it depends on.
    const pb::FileDescriptor* built = loaded->pool->BuildFile(file);
    if (built == nullptr) {
      VKD_LOG(OZN_ERROR, "VKD0202").put("Unable to build FileDescriptor");
      return false;
    }
    files.push_back(built);
  }
  ParentMap parents = ComputeParents(files);
  std::string cycle = FindCycle(parents);
  if (!cycle.empty()) {
    VKD_LOG(OZN_ERROR, "VKD0202")
        .put("Schema file %s refused: parent-key cycle %s", path.c_str(), cycle.c_str());
    return false;
  }
  loaded->factory = std::make_unique<pb::DynamicMessageFactory>(loaded->pool.get());
  // The cache is keyed by descriptor pointers of the previous pool, which mean nothing for the new
  // one.
  key_fields_.clear();
  if (pool_) retired_.push_back(pool_);
  pool_ = std::move(loaded);
  ++loads_;
  path_ = path;
  op_msg_type_ = pool_->pool->FindMessageTypeByName(kOpMsgName);
  op_field_ = op_msg_type_ ? op_msg_type_->FindFieldByName("op") : nullptr;
  index_field_ = op_msg_type_ ? op_msg_type_->FindFieldByName("index") : nullptr;
  files_ = std::move(files);
  BuildObjectTypeTables();
  parents_ = std::move(parents);
  children_.clear();
  for (const auto& [type, set] : parents_) {
    // Inverts the parent table, so a type named as a parent gets its children even if it has no
    // entry of its own.
    for (const std::string& parent : set) children_[parent].insert(type);
  }
  BuildClientPermissions();
  return true;
}

// The ObjectType enum drives the tables: each value that names a message gives an id, and the
// message's options give the rest. Without the enum the tables stay empty and every type is
// unknown.
void Schema::BuildObjectTypeTables() {
  id_to_name_.clear();
  name_to_id_.clear();
  key_kinds_.clear();
  ephemeral_.clear();
  domains_.clear();
  const pb::EnumDescriptor* types = pool_->pool->FindEnumTypeByName(package_prefix_ + ".ObjectType");
  if (types == nullptr) {
    VKD_LOG(OZN_ERROR, "VKD0204").put("Unable to find ObjectType enum from the descriptor");
    return;
  }
  for (int i = 0; i < types->value_count(); ++i) {
    const pb::EnumValueDescriptor* value = types->value(i);
    if (!value->options().HasExtension(opt::full_qualified_name)) continue;
    const std::string& name = value->options().GetExtension(opt::full_qualified_name);
    auto id = static_cast<uint32_t>(value->number());
    // On a repeated number or name, emplace keeps the first entry. The pair is stored even when
    // the message is missing below, so the id can still be translated.
    id_to_name_.emplace(id, name);
    name_to_id_.emplace(name, id);
    const pb::Descriptor* type = pool_->pool->FindMessageTypeByName(name);
    if (type == nullptr) {
      VKD_LOG(OZN_ERROR, "VKD0204").put("Unable to find corresponding message type %s", name.c_str());
      continue;
    }
    if (const pb::FieldDescriptor* key = GetKeyField(type)) key_kinds_.emplace(id, key->cpp_type());
    if (type->options().GetExtension(opt::ephemeral)) ephemeral_.push_back(id);
    if (type->options().HasExtension(opt::domain)) {
      domains_[type->options().GetExtension(opt::domain)].insert(name);
    } else {
      VKD_LOG(OZN_ERROR, "VKD0204").put("Unable to find domain option from message type %s", name.c_str());
    }
  }
}

// Needs domains_ filled, so it runs after BuildObjectTypeTables. Rights are expanded to type names
// here, which leaves the permission checks with plain set lookups.
void Schema::BuildClientPermissions() {
  rights_.clear();
  const pb::EnumDescriptor* clients = pool_->pool->FindEnumTypeByName(package_prefix_ + ".ClientId");
  if (clients == nullptr) {
    VKD_LOG(OZN_ERROR, "VKD0204").put("Unable to find ClientId enum from the descriptor");
    return;
  }
  auto grant = [this](const std::string& entry, std::unordered_set<std::string>& into) {
    if (entry == "all") {
      into.insert("all");
      return;
    }
    for (const auto& [domain, types] : domains_) {
      // An entry matches each domain that starts with it: "net" covers the domains "net" and
      // "network".
      if (domain.compare(0, entry.size(), entry) == 0) into.insert(types.begin(), types.end());
    }
  };
  for (int i = 0; i < clients->value_count(); ++i) {
    const pb::EnumValueDescriptor* value = clients->value(i);
    if (!value->options().HasExtension(opt::client_id)) {
      VKD_LOG(OZN_ERROR, "VKD0204").put("ClientId enum %s is missing client_id option", value->name().c_str());
      continue;
    }
    // A client without a permission option still gets a record, but with no types to read or
    // write. If two values share a client id, the later one replaces the earlier.
    ClientRights rights;
    if (value->options().HasExtension(opt::permission)) {
      const opt::PermissionOption& p = value->options().GetExtension(opt::permission);
      rights.vdb_admin = p.vdb_admin_permission();
      for (const std::string& entry : p.read_permission()) grant(entry, rights.read);
      for (const std::string& entry : p.write_permission()) grant(entry, rights.write);
    }
    rights_[value->options().GetExtension(opt::client_id)] = std::move(rights);
  }
}

std::string Schema::GetSchemaText() const {
  std::string text;
  for (const pb::FileDescriptor* file : files_) text += file->DebugString();
  return text;
}

std::string Schema::GetSchemaVersion() const {
  if (!pool_) {
    VKD_LOG(OZN_ERROR, "VKD0201").put("descriptor_pool_ is NULL");
    return {};
  }
  // The version is taken from the options of the file that defines UuidMsg; versions in other
  // files are not looked at.
  const pb::Descriptor* uuid = pool_->pool->FindMessageTypeByName(package_prefix_ + ".UuidMsg");
  if (uuid == nullptr) {
    VKD_LOG(OZN_ERROR, "VKD0202").put("Unable to find file descriptor for common schema objects");
    return {};
  }
  if (!uuid->file()->options().HasExtension(opt::version)) {
    VKD_DEBUG().put("Unable to find version from schema file");
    return {};
  }
  return uuid->file()->options().GetExtension(opt::version);
}

const pb::Descriptor* Schema::FindMessageTypeByName(std::string_view name) const {
  if (!pool_) {
    VKD_LOG(OZN_ERROR, "VKD0201").put("descriptor_pool_ is NULL");
    return nullptr;
  }
  return pool_->pool->FindMessageTypeByName(std::string(name));
}

std::unique_ptr<pb::Message> Schema::NewMessage(std::string_view name) const {
  if (!pool_) {
    VKD_LOG(OZN_ERROR, "VKD0201").put("descriptor_pool_ is NULL");
    return nullptr;
  }
  const pb::Descriptor* type = pool_->pool->FindMessageTypeByName(std::string(name));
  if (type == nullptr) {
    VKD_DEBUG().put("Unable to get descriptor for %.*s", static_cast<int>(name.size()), name.data());
    return nullptr;
  }
  // The prototype belongs to the factory and the new message to the caller. A dynamic message must
  // be destroyed before the factory that made it.
  return std::unique_ptr<pb::Message>(pool_->factory->GetPrototype(type)->New());
}

// Null means either an unknown type or bytes that do not parse, which includes a missing required
// field.
std::unique_ptr<pb::Message> Schema::ParseMessage(std::string_view name, std::string_view bytes) const {
  auto message = NewMessage(name);
  if (message && !message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    VKD_LOG(OZN_ERROR, "VKD0203")
        .put("Unable to parse data into %.*s message", static_cast<int>(name.size()), name.data());
    return nullptr;
  }
  return message;
}

// Zero stands for an unknown name, and the callers here treat it that way, so no usable type can
// have the number 0.
uint32_t Schema::TypeId(std::string_view name) const {
  auto it = name_to_id_.find(name);
  return it == name_to_id_.end() ? 0 : it->second;
}

std::string Schema::TypeName(uint32_t id) const {
  auto it = id_to_name_.find(id);
  return it == id_to_name_.end() ? std::string() : it->second;
}

std::string Schema::EncodeObjectTypeId(std::string_view name) const {
  uint32_t id = TypeId(name);
  if (id == 0) {
    VKD_LOG(OZN_ERROR, "VKD0204")
        .put("Unable to find the object type id from the %.*s", static_cast<int>(name.size()), name.data());
    return {};
  }
  return VarintBytes(id);
}

// An empty result with `count` 0 means that no id could be read; with a larger `count` an id was
// read but names no type.
std::string Schema::DecodeObjectTypeId(std::string_view bytes, uint32_t& count) const {
  uint64_t id = DecodeVarint(bytes, count);
  if (count == 0) return {};
  auto it = id_to_name_.find(static_cast<uint32_t>(id));
  // The lookup uses the low 32 bits, so the range test is needed as well: 4294967301 would
  // otherwise be taken for type 5.
  if (id > UINT32_MAX || it == id_to_name_.end()) {
    VKD_LOG(OZN_ERROR, "VKD0204")
        .put("Unable to find the full qualified name from the object type %lu", static_cast<unsigned long>(id));
    return {};
  }
  return it->second;
}

namespace {

// Finds the first singular enum field, in declaration order, whose enum's full name contains
// "ObjectType". Since it goes by the enum and not by the field name, it works for any message with
// such a field.
const pb::FieldDescriptor* ObjectTypeField(const pb::Message& message) {
  const pb::Descriptor* type = message.GetDescriptor();
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM && !f->is_repeated() &&
        f->enum_type()->full_name().find("ObjectType") != std::string::npos) {
      return f;
    }
  }
  return nullptr;
}

}  // namespace

std::string Schema::GetObjectType(const pb::Message& message) const {
  const pb::FieldDescriptor* field = ObjectTypeField(message);
  if (field == nullptr) {
    VKD_LOG(OZN_ERROR, "VKD0204")
        .put("Message does not have an ObjectType enum field: %s", message.ShortDebugString().c_str());
    return {};
  }
  const pb::Reflection* r = message.GetReflection();
  uint64_t number = 0;
  if (r->HasField(message, field)) {
    // The cast to 32 bits matches how the table stores its ids. A value of -1 becomes 4294967295
    // and passes the range test, where a widened negative number would not.
    number = static_cast<uint32_t>(r->GetEnumValue(message, field));
  } else {
    // A parser that meets an enum value its schema lacks may keep it among the unknown fields, and
    // SetObjectType stores the id there on purpose. The first entry with the field's number
    // decides.
    const pb::UnknownFieldSet& unknown = r->GetUnknownFields(message);
    int i = 0;
    while (i < unknown.field_count() && unknown.field(i).number() != field->number()) ++i;
    if (i == unknown.field_count() || unknown.field(i).type() != pb::UnknownField::TYPE_VARINT) {
      VKD_LOG(OZN_ERROR, "VKD0204")
          .put("Message does not have an ObjectType enum field: %s", message.ShortDebugString().c_str());
      return {};
    }
    number = unknown.field(i).varint();
  }
  auto it = id_to_name_.find(static_cast<uint32_t>(number));
  if (number > UINT32_MAX || it == id_to_name_.end()) {
    VKD_LOG(OZN_ERROR, "VKD0204")
        .put("Unable to find the full qualified name from the object type %lu", static_cast<unsigned long>(number));
    return {};
  }
  return it->second;
}

bool Schema::SetObjectType(std::string_view name, pb::Message* message) const {
  if (message == nullptr) {
    VKD_LOG(OZN_ERROR, "VKD0002").put("Message is NULL");
    return false;
  }
  uint32_t id = TypeId(name);
  if (id == 0) {
    VKD_LOG(OZN_ERROR, "VKD0204")
        .put("Unable to find the object type id from the %.*s", static_cast<int>(name.size()), name.data());
    return false;
  }
  const pb::FieldDescriptor* field = ObjectTypeField(*message);
  if (field == nullptr) {
    VKD_LOG(OZN_ERROR, "VKD0204").put("Message does not have an ObjectType enum field");
    return false;
  }
  // As an unknown varint the id reads back as the enumeration field also for
  // a reader whose enumeration lacks the value.
  message->GetReflection()->ClearField(message, field);
  pb::UnknownFieldSet* unknown = message->GetReflection()->MutableUnknownFields(message);
  // GetObjectType reads the first entry with this number, so an older one left in place would win
  // over the new id.
  unknown->DeleteByNumber(field->number());
  unknown->AddVarint(field->number(), id);
  return true;
}

const pb::FieldDescriptor* Schema::GetKeyField(const pb::Descriptor* type) const {
  if (type == nullptr) return nullptr;
  // Types without a key are cached as well, as null, so their fields are not searched again.
  auto it = key_fields_.find(type);
  if (it != key_fields_.end()) return it->second;
  const pb::FieldDescriptor* key = KeyField(type);
  key_fields_.emplace(type, key);
  return key;
}

std::string Schema::GetKeyFieldName(const pb::Message& message) const {
  const pb::FieldDescriptor* key = GetKeyField(message.GetDescriptor());
  return key == nullptr || key->is_repeated() ? std::string() : key->name();
}

std::string Schema::GetObjectKey(const pb::Message& message) const {
  const pb::FieldDescriptor* key = GetKeyField(message.GetDescriptor());
  // An unset key is treated like a missing one, and callers get an empty string for both. The
  // object is logged in its redacted form.
  if (key != nullptr && !key->is_repeated() && message.GetReflection()->HasField(message, key)) {
    return KeyValueBytes(message, key);
  }
  VKD_LOG(OZN_ERROR, "VKD0206").put("Object does not have a key: %s", RedactedText(message).c_str());
  return {};
}

std::string Schema::GetObjectIdFromBody(std::string_view name, std::string_view body) const {
  auto message = ParseMessage(name, body);
  if (!message) {
    VKD_LOG(OZN_ERROR, "VKD0203")
        .put("Unable to deserialize Object %.*s", static_cast<int>(name.size()), name.data());
    return {};
  }
  return GetObjectKey(*message);
}

// The reference points into the table or to the shared empty set. The next LoadSchema replaces the
// table, so it must not be kept across a load.
const std::set<std::string>& Schema::GetParentTypes(const std::string& name) const {
  auto it = parents_.find(name);
  return it == parents_.end() ? kNoTypes : it->second;
}

const std::set<std::string>& Schema::GetChildTypes(const std::string& name) const {
  auto it = children_.find(name);
  return it == children_.end() ? kNoTypes : it->second;
}

bool Schema::HasReadPermission(const std::string& client_id, const std::string& type) const {
  auto it = rights_.find(client_id);
  // The stored word "all" is tested before the type, so it also covers types that belong to no
  // domain. An unknown client has no rights.
  return it != rights_.end() && (it->second.read.count("all") || it->second.read.count(type));
}

bool Schema::HasWritePermission(const std::string& client_id, const std::string& type) const {
  auto it = rights_.find(client_id);
  return it != rights_.end() && (it->second.write.count("all") || it->second.write.count(type));
}

bool Schema::HasVDbAdminPermission(const std::string& client_id) const {
  auto it = rights_.find(client_id);
  return it != rights_.end() && it->second.vdb_admin;
}

std::vector<std::string> Schema::GetWritableTypeIds(const std::string& client_id) const {
  std::vector<std::pair<uint32_t, std::string>> ids;
  auto it = rights_.find(client_id);
  if (it == rights_.end()) return {};
  for (const std::string& name : it->second.write) ids.emplace_back(TypeId(name), EncodeObjectTypeId(name));
  // Pairs compare by their first member, so the order follows the numeric ids and the encoded
  // bytes are only carried along.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> out;
  for (auto& [id, bytes] : ids) out.push_back(std::move(bytes));
  return out;
}

uint32_t Schema::ComputeBlockId(std::string_view name, std::string_view object_id, uint32_t blocks) const {
  uint32_t id = TypeId(name);
  if (id == 0) {
    VKD_LOG(OZN_ERROR, "VKD0204")
        .put("Unable to find the object type id from the %.*s", static_cast<int>(name.size()), name.data());
    return 0;
  }
  // A type with no recorded key kind is treated as having a string key, and that choice is
  // recorded; emplace leaves an existing kind alone.
  auto kind = key_kinds_.emplace(id, pb::FieldDescriptor::CPPTYPE_STRING).first->second;
  auto block = BlockId(name, static_cast<pb::FieldDescriptor::CppType>(kind), object_id, blocks);
  // Block 0 also stands for an id that yields no block, as it does for an unknown type above, so 0
  // alone does not prove that the id was valid.
  return block.value_or(0);
}

// Puts "Op" before the last three characters, so "SwitchMsg" becomes "SwitchOpMsg". Those
// characters are not checked to be "Msg": "Port" becomes "POport", and a name shorter than three
// just gets "Op" at its end.
std::string Schema::GetOpMsgTypeName(std::string_view name) {
  if (name.size() < 3) return std::string(name) + "Op";
  std::string out(name.substr(0, name.size() - 3));
  out += "Op";
  out += name.substr(name.size() - 3);
  return out;
}

std::string Schema::GetOpMsgTypeName(const pb::Descriptor* type) {
  if (type == nullptr) {
    VKD_LOG(OZN_ERROR, "VKD0002").put("Descriptor is NULL");
    return {};
  }
  return GetOpMsgTypeName(type->full_name());
}

}  // namespace ozn::velkdb
