/*
 * Turns the key of a protobuf object into a byte string, and hashes that string together with the
 * type name into a block number. It works through descriptors and reflection, so it also handles
 * types built at run time. ObjectId finds the key field and encodes it through ValueBytes; BlockOf
 * passes the result to BlockId, which undoes the varint of integer keys before hashing. The
 * encoding and BlockId therefore have to change together.
 */
#include "store/common/object_id.h"

#include <blake2.h>

#include <cmath>
#include <limits>

#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace ozn::velkdb {

namespace pb = google::protobuf;

namespace {

constexpr std::string_view kUuidMsg = "talvor.ozn.velkdb.UuidMsg";

// Seven bits go into each byte, lowest group first, with the top bit set on all but the last: 300
// becomes ac 02.
void PutVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// Maps 0, -1, 1, -2 to 0, 1, 2, 3, so that small negative numbers stay short as varints. For a
// negative value `v >> 63` is all ones and flips the shifted bits.
uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

// Inverse of ZigZag: 5 gives 2 ^ -1, which is -3.
int64_t UnZigZag(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

std::optional<uint64_t> GetVarint(std::string_view bytes) {
  uint64_t v = 0;
  // Ten groups of seven bits cover 64 bits, so the shift never exceeds 63 and a longer run ends in
  // the refusal below.
  for (size_t i = 0; i < bytes.size() && i < 10; ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      if (i + 1 != bytes.size()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

void PutLittleEndian(uint64_t v, int bytes, std::string* out) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A double key truncated toward zero; NaN and values beyond int64 have no
// defined truncation, so they saturate instead of invoking undefined behaviour.
int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, the first value int64 cannot hold, so equality has
  // to saturate too.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::string MessageKey(const pb::Message& m, const std::string& schema_package) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  if (d->full_name() == kUuidMsg) {
    // Every object of a large transaction passes here: a walk of the two
    // fields costs a third of two lookups by name in the pool.
    const pb::FieldDescriptor* left = nullptr;
    const pb::FieldDescriptor* right = nullptr;
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->name() == "left") {
        left = f;
      } else if (f->name() == "right") {
        right = f;
      }
    }
    // A half that HasField reports as unset sends the key to the text form at the end, instead of
    // passing for eight zero bytes.
    if (left && right && left->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT64 &&
        right->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT64 && !left->is_repeated() &&
        !right->is_repeated() && r->HasField(m, left) && r->HasField(m, right)) {
      std::string out;
      PutLittleEndian(r->GetUInt64(m, left), 8, &out);
      PutLittleEndian(r->GetUInt64(m, right), 8, &out);
      return out;
    }
  } else if (d->full_name() == schema_package + ".StringMsg") {
    const auto* s = d->FindFieldByName("string");
    if (s && s->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING && !s->is_repeated() && r->HasField(m, s)) {
      return r->GetString(m, s);
    }
  }
  // Field names are part of this text, so renaming a field of such a key message changes the ids
  // and blocks of its objects.
  return m.ShortDebugString();
}

}  // namespace

const pb::FieldDescriptor* KeyField(const pb::Descriptor* type) {
  for (int i = 0; i < type->field_count(); ++i) {
    if (type->field(i)->options().GetExtension(talvor::ozn::velkdb::key)) return type->field(i);
  }
  return nullptr;
}

namespace {

// The byte form of a singular field (`index` < 0) or of one element.
std::string ValueBytes(const pb::Message& object, const pb::FieldDescriptor* field, int index) {
  const pb::Reflection* r = object.GetReflection();
  const bool one = index >= 0;
  std::string out;
  switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      // An int32 is widened with its sign before ZigZag, so a number has the same bytes in either
      // width.
      PutVarint(ZigZag(one ? r->GetRepeatedInt32(object, field, index) : r->GetInt32(object, field)), &out);
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      PutVarint(ZigZag(one ? r->GetRepeatedInt64(object, field, index) : r->GetInt64(object, field)), &out);
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      PutVarint(one ? r->GetRepeatedUInt32(object, field, index) : r->GetUInt32(object, field), &out);
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      PutVarint(one ? r->GetRepeatedUInt64(object, field, index) : r->GetUInt64(object, field), &out);
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      // The fraction is lost: -2.7 and -2.0 both become -2, encode as 03 and so share an id.
      PutVarint(ZigZag(Truncate(one ? r->GetRepeatedDouble(object, field, index) : r->GetDouble(object, field))),
                &out);
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      PutVarint(ZigZag(Truncate(one ? r->GetRepeatedFloat(object, field, index) : r->GetFloat(object, field))),
                &out);
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      out.assign(1, (one ? r->GetRepeatedBool(object, field, index) : r->GetBool(object, field)) ? '1' : '0');
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      out = std::to_string(one ? r->GetRepeatedEnumValue(object, field, index) : r->GetEnumValue(object, field));
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING:
      out = one ? r->GetRepeatedString(object, field, index) : r->GetString(object, field);
      break;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // The package is that of the object holding the key, not of the key message. A StringMsg
      // from a different package therefore gets the text form.
      out = MessageKey(one ? r->GetRepeatedMessage(object, field, index) : r->GetMessage(object, field),
                       object.GetDescriptor()->file()->package());
      break;
  }
  return out;
}

}  // namespace

std::string KeyValueBytes(const pb::Message& object, const pb::FieldDescriptor* field) {
  return ValueBytes(object, field, -1);
}

std::string RepeatedKeyValueBytes(const pb::Message& object, const pb::FieldDescriptor* field, int index) {
  return ValueBytes(object, field, index);
}

std::optional<std::string> ObjectId(const pb::Message& object) {
  const pb::FieldDescriptor* key = KeyField(object.GetDescriptor());
  // Reflection does not allow HasField on a repeated field, so the is_repeated test has to come
  // first.
  if (key == nullptr || key->is_repeated() || !object.GetReflection()->HasField(object, key)) {
    return std::nullopt;
  }
  return KeyValueBytes(object, key);
}

std::optional<uint32_t> BlockId(std::string_view type_full_name, pb::FieldDescriptor::CppType key_kind,
                                std::string_view object_id, uint32_t blocks) {
  if (blocks == 0) return std::nullopt;
  std::string key;
  switch (key_kind) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64:
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      const auto v = GetVarint(object_id);
      if (!v) return std::nullopt;
      const bool is_signed = key_kind == pb::FieldDescriptor::CPPTYPE_INT32 ||
                             key_kind == pb::FieldDescriptor::CPPTYPE_INT64;
      const uint64_t n = is_signed ? static_cast<uint64_t>(UnZigZag(*v)) : *v;
      const bool wide = key_kind == pb::FieldDescriptor::CPPTYPE_INT64 ||
                        key_kind == pb::FieldDescriptor::CPPTYPE_UINT64;
      // Width matters to the hash: -1 enters as four ff bytes for an int32 key and as eight for an
      // int64 key.
      PutLittleEndian(n, wide ? 8 : 4, &key);
      break;
    }
    default:
      key.assign(object_id);
      break;
  }
  blake2b_state state;
  // BLAKE2b mixes the digest length into its state, so a longer digest cut to four bytes would
  // give other blocks.
  uint8_t digest[4];
  // The name and the key are fed without a separator, which equals hashing their concatenation.
  if (blake2b_init(&state, sizeof digest) != 0 ||
      blake2b_update(&state, reinterpret_cast<const uint8_t*>(type_full_name.data()), type_full_name.size()) != 0 ||
      blake2b_update(&state, reinterpret_cast<const uint8_t*>(key.data()), key.size()) != 0 ||
      blake2b_final(&state, digest, sizeof digest) != 0) {
    return std::nullopt;
  }
  const uint32_t n = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) |
                     uint32_t{digest[3]};
  return n % blocks + 1;
}

std::optional<uint32_t> BlockOf(const pb::Message& object, uint32_t blocks) {
  const auto id = ObjectId(object);
  if (!id) return std::nullopt;
  // KeyField cannot return null here, because ObjectId has already found the field.
  return BlockId(object.GetDescriptor()->full_name(), KeyField(object.GetDescriptor())->cpp_type(), *id, blocks);
}

}  // namespace ozn::velkdb
