// The store's schema registry: object types loaded at run time from a
// serialized FileDescriptorSet, and what the store's custom options say about
// them (type ids, keys, parents, domains, ephemeral types, client rights).
//
// Every lookup answers "nothing" (empty, none, false, 0) before the first
// successful load. A failed load keeps the previous schema. Pools replaced by
// a later load stay alive, so messages parsed earlier remain valid.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include "store/server/field_value.h"

namespace ozn::velkdb {

inline constexpr char kDefaultPackagePrefix[] = "talvor.ozn.velkdb";

class Schema {
 public:
  using Descriptor = google::protobuf::Descriptor;
  using FieldDescriptor = google::protobuf::FieldDescriptor;
  using Message = google::protobuf::Message;

  struct ClientRights {
    std::unordered_set<std::string> read;
    std::unordered_set<std::string> write;
    bool vdb_admin = false;
  };

  explicit Schema(std::string package_prefix = kDefaultPackagePrefix);
  Schema(const std::string& path, std::string package_prefix);

  bool LoadSchema(const std::string& path);
  bool loaded() const { return pool_ != nullptr; }
  // Grows with every schema loaded: what was made from the types of an
  // earlier one is stale once it moved on.
  uint64_t loads() const { return loads_; }
  const std::string& schema_path() const { return path_; }
  std::string GetSchemaVersion() const;
  // The text form of every loaded schema file, in load order.
  std::string GetSchemaText() const;

  const Descriptor* FindMessageTypeByName(std::string_view name) const;
  std::unique_ptr<Message> NewMessage(std::string_view name) const;
  std::unique_ptr<Message> ParseMessage(std::string_view name, std::string_view bytes) const;

  // Varint of the type's id; empty for an unknown name.
  std::string EncodeObjectTypeId(std::string_view name) const;
  // The type named by the varint at the start of `bytes`; `count` gets the
  // varint's length (0 when malformed). Empty for an unknown id.
  std::string DecodeObjectTypeId(std::string_view bytes, uint32_t& count) const;
  // 0 for an unknown name.
  uint32_t TypeId(std::string_view name) const;
  std::string TypeName(uint32_t id) const;
  // The type a message's ObjectType field names, also when that field's own
  // enumeration lacks the value (kept as an unknown varint).
  std::string GetObjectType(const Message& message) const;
  bool SetObjectType(std::string_view name, Message* message) const;
  const std::map<uint32_t, std::string>& GetObjectTypeNames() const { return id_to_name_; }
  const std::vector<uint32_t>& GetEphemeralTypes() const { return ephemeral_; }

  const FieldDescriptor* GetKeyField(const Descriptor* type) const;
  std::string GetKeyFieldName(const Message& message) const;
  // The object id (key value bytes); empty when the object has no set key.
  std::string GetObjectKey(const Message& message) const;
  std::string GetObjectIdFromBody(std::string_view name, std::string_view body) const;

  const std::set<std::string>& GetParentTypes(const std::string& name) const;
  const std::set<std::string>& GetChildTypes(const std::string& name) const;

  bool HasReadPermission(const std::string& client_id, const std::string& type) const;
  bool HasWritePermission(const std::string& client_id, const std::string& type) const;
  bool HasVDbAdminPermission(const std::string& client_id) const;
  // Encoded type ids of the client's writable types, ascending by id; "all"
  // gives the empty entry, which as a key part selects every type.
  std::vector<std::string> GetWritableTypeIds(const std::string& client_id) const;

  // 1..blocks for a known type, 0 otherwise.
  uint32_t ComputeBlockId(std::string_view name, std::string_view object_id,
                          uint32_t blocks) const;

  // "a.b.FooMsg" -> "a.b.FooOpMsg".
  static std::string GetOpMsgTypeName(std::string_view name);
  static std::string GetOpMsgTypeName(const Descriptor* type);

  // Operation wrappers. An operation number is one of the compiled-in
  // OpMsg.Operation values; it reaches a loaded-pool message by its name.
  bool IsOpMsg(const Message& message) const;
  // 0 when `op` is unset.
  int GetOperation(const Message& op_msg) const;
  // -1 when `index` is unset; an index of 2^31 or more also reads negative.
  int32_t GetIndex(const Message& op_msg) const;
  // Sets the operation of a wrapper's field: a singular entry in place, a
  // repeated one as a new element; a nested wrapper through its `self`.
  void SetOperation(const FieldDescriptor* field, int operation, Message* wrapper) const;
  void SetIndex(Message* op_msg, uint32_t index) const;
  // The wrapper's `self` OpMsg, null when unset. A wrapper without a `self`
  // OpMsg is a defect of the loaded schema and aborts the process.
  const Message* GetSelfField(const Message& wrapper) const;

  // Repeated fields count as set with at least one element; false when
  // either argument is null.
  static bool HasField(const Message* message, const FieldDescriptor* field);
  // Clears every set field without the key option.
  static void ClearNonKeyFields(Message* message);
  static void AppendRepeatedField(const Message& source, const FieldDescriptor* field, Message* target);
  static void AppendRepeatedElement(const Message& source, const FieldDescriptor* field, int index,
                                    Message* target);

  // Enums give their number as int32; a singular message field gives its
  // presence, a message element its serialized bytes.
  static FieldValue GetFieldValue(const Message& message, const FieldDescriptor* field);
  static FieldValue GetRepeatedFieldValue(const Message& message, const FieldDescriptor* field, int index);
  static bool FieldEquals(const FieldDescriptor* field, const Message& a, const Message& b);
  // By serialized bytes; two nulls are equal.
  static bool MessagesEqual(const Message* a, const Message* b);
  // Whether a message of this type can lack a required field (its own or
  // a nested message's).
  static bool MayLackRequired(const Descriptor* type);
  // True only where the two messages of one type surely serialise apart:
  // a singular integer, bool, enum or string field (or one of a nested
  // message) or a repeated field's size differs, and neither has unknown
  // fields. Cheaper than serialising.
  static bool SurelyDiffer(const Message& a, const Message& b);

  // Element-wise edits of repeated fields; an index out of range logs and
  // changes nothing.
  static void UpdateRepeatedField(const Message& source, const FieldDescriptor* field, int source_index,
                                  int destination_index, Message* destination);
  static void RemoveRepeatedField(const FieldDescriptor* field, int index, Message* message);
  static void InsertRepeatedField(const Message& source, const FieldDescriptor* field, int source_index,
                                  int destination_index, Message* destination);

 private:
  struct Loaded {
    std::unique_ptr<google::protobuf::DescriptorPool> pool;
    std::unique_ptr<google::protobuf::DynamicMessageFactory> factory;
  };

  void BuildObjectTypeTables();
  void BuildClientPermissions();

  std::string package_prefix_;
  std::string path_;
  std::shared_ptr<Loaded> pool_;
  uint64_t loads_ = 0;
  const Descriptor* op_msg_type_ = nullptr;
  const FieldDescriptor* op_field_ = nullptr;
  const FieldDescriptor* index_field_ = nullptr;
  std::vector<std::shared_ptr<Loaded>> retired_;
  std::vector<const google::protobuf::FileDescriptor*> files_;
  mutable std::unordered_map<const Descriptor*, const FieldDescriptor*> key_fields_;
  std::map<uint32_t, std::string> id_to_name_;
  // Looked up by a view on every key encoded: no string made per lookup.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> name_to_id_;
  std::unordered_map<std::string, std::set<std::string>> parents_;
  std::unordered_map<std::string, std::set<std::string>> children_;
  mutable std::unordered_map<uint32_t, int> key_kinds_;
  std::vector<uint32_t> ephemeral_;
  std::map<std::string, std::set<std::string>> domains_;
  std::unordered_map<std::string, ClientRights> rights_;
};

}  // namespace ozn::velkdb
