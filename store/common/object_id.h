// Object ids and blocks of the configuration store.
//
// An object is identified within its type by its key field (the first field
// marked with the store's `key` option). The id is the key value in the
// store's byte form; the block (1 to 1024) of an object places it in the unit
// of flush-by-block and in one leaf of a VDb's hash tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace ozn::velkdb {

inline constexpr uint32_t kBlockCount = 1024;

// The key field of an object message, or null when it has none.
const google::protobuf::FieldDescriptor* KeyField(const google::protobuf::Descriptor* type);

// The byte form of the value of a singular field of `object`:
//   int32/int64 (and the signed kinds): zigzag varint; uint32/uint64: varint;
//   double/float: truncated to int64, then as int64; bool: "0" or "1";
//   enum: the number in decimal; string/bytes: the bytes;
//   talvor.ozn.velkdb.UuidMsg with both halves: left then right, 8 bytes each,
//   little-endian; <package>.StringMsg with `string` set: that string;
//   any other message: its one-line text form.
std::string KeyValueBytes(const google::protobuf::Message& object,
                          const google::protobuf::FieldDescriptor* field);
// The same for element `index` of a repeated field.
std::string RepeatedKeyValueBytes(const google::protobuf::Message& object,
                                  const google::protobuf::FieldDescriptor* field, int index);

// The id of an object: none when its type has no key field, the key field is
// repeated, or it is not set.
std::optional<std::string> ObjectId(const google::protobuf::Message& object);

// The block of an object of the type named `type_full_name` whose key field
// has `key_kind` and whose id is `object_id`: BLAKE2b-32 over the name and the
// key value, big-endian, modulo `blocks`, plus 1. Integer keys enter the hash
// as their decoded number (4 or 8 bytes little-endian), all others as the id.
// None when `blocks` is 0 or an integer id is not a well-formed varint.
std::optional<uint32_t> BlockId(std::string_view type_full_name,
                                google::protobuf::FieldDescriptor::CppType key_kind,
                                std::string_view object_id, uint32_t blocks = kBlockCount);

// The block of an object, or none when it has no id.
std::optional<uint32_t> BlockOf(const google::protobuf::Message& object, uint32_t blocks = kBlockCount);

}  // namespace ozn::velkdb
