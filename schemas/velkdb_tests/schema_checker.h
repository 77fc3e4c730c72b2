// Descriptor-driven checks of the store schema, run over a private pool built
// from the descriptor set that the store server loads (never over the
// generated pool), so the tests see exactly what the server sees.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

namespace velkdb_test {

inline constexpr const char* kPackage = "talvor.ozn.velkdb";
inline constexpr const char* kDir = "talvor/ozn/velkdb/";

class SchemaSet {
 public:
  // The build's schema descriptor set, loaded once.
  static const SchemaSet& Get();

  explicit SchemaSet(const google::protobuf::FileDescriptorSet& set);

  const google::protobuf::DescriptorPool& pool() const { return pool_; }
  const google::protobuf::FileDescriptorSet& set() const { return set_; }
  // A message of the store package by its short name, or null.
  const google::protobuf::Descriptor* Message(std::string_view short_name) const;
  const google::protobuf::FileDescriptor* File(std::string_view path) const;
  // velkdb_schema_*.proto, in set order.
  std::vector<const google::protobuf::FileDescriptor*> SchemaFiles() const;
  // Problems met while building the pool; empty when every file built.
  const std::vector<std::string>& build_errors() const { return errors_; }

 private:
  google::protobuf::FileDescriptorSet set_;
  google::protobuf::DescriptorPool pool_;
  std::vector<std::string> errors_;
};

// Flags of an object row.
enum ObjectFlags : unsigned {
  kNone = 0,
  kEphemeral = 1,     // message option ephemeral = true
  kReplicaFalse = 2,  // message option replica set explicitly to false
};

// One store object as its schema declares it. parent_keys lists every field
// (a dotted path from the object message, through nested messages) that
// carries parent_key, with the parent's short message name; the list must be
// complete.
struct ObjectRow {
  std::string message;
  uint32_t type_id = 0;
  std::string domain;
  std::string key;
  std::vector<std::pair<std::string, std::string>> parent_keys;
  unsigned flags = kNone;
};

// Empty when the object is declared as the row says.
std::vector<std::string> CheckObject(const SchemaSet& schema, const ObjectRow& row);

// The first field in declaration order marked key = true, or null.
const google::protobuf::FieldDescriptor* KeyField(const google::protobuf::Descriptor* d);

// True when some ObjectType row names the message of this short name.
bool IsObjectType(const SchemaSet& schema, std::string_view short_name);

// Every (path, parent short name) of parent_key fields reachable from d.
std::vector<std::pair<std::string, std::string>> ParentKeys(const google::protobuf::Descriptor* d);

// The wrapper rule's reviewer check of one schema file against its wrapper
// file. Empty when they agree.
std::vector<std::string> CheckWrapperPair(const google::protobuf::FileDescriptor* schema,
                                          const google::protobuf::FileDescriptor* ops);

// Counts of one schema file, in the shape of the wrapper tables.
struct PairCounts {
  int wrappers = 0;
  int mirrored = 0;
  int typed_opmsg = 0;    // mirrored fields typed OpMsg
  int typed_wrapper = 0;  // mirrored fields typed by a wrapper
  int from_other_file = 0;
  int repeated = 0;
  int repeated_message = 0;
  int enums_top = 0;
  int enums_nested = 0;
  bool operator==(const PairCounts&) const = default;
};
PairCounts CountPair(const google::protobuf::FileDescriptor* schema);
std::string ToString(const PairCounts& c);

// The schema message name of a wrapper's name rule: FooMsg -> FooOpMsg.
std::string WrapperName(std::string_view schema_name);

}  // namespace velkdb_test
