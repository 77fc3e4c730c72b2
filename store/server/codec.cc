/*
 * Turns ids, type names and sets of VDb ids into the byte strings used as database keys, and reads
 * them back. Varints and ordered integers are the building blocks; the VDb-set code, the object
 * key and the log-unit key are put together from them. SplitObjectKey() does the bounds checks for
 * both functions that take an object key apart. Decoders report bad input through a byte count of
 * 0, a return value of 0 or false, so callers must look at that before using a value.
 */
#include "store/server/codec.h"

#include "store/server/schema.h"

namespace ozn::velkdb {

namespace {

// Largest value of each class: what 1, 2, 4 and 8 bytes hold once 0, 1, 2 and 3 bits are given to
// the length, so 8, 15, 30 and 61 bits.
constexpr uint64_t kOrderedMax[4] = {0xffULL, 0x7fffULL, 0x3fffffffULL, 0x1fffffffffffffffULL};

// The builtin is undefined for 0, hence the separate case.
int BitLength(uint64_t value) { return value == 0 ? 0 : 64 - __builtin_clzll(value); }

}  // namespace

size_t EncodeVarint(uint64_t value, uint8_t* buffer) {
  size_t n = 0;
  while (value >= 0x80) {
    // The cast keeps the low 8 bits and the OR sets the continuation bit: 300 | 0x80 is 0x1AC,
    // stored as AC, and 300 >> 7 leaves 2 for the last byte.
    buffer[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  buffer[n++] = static_cast<uint8_t>(value);
  return n;
}

uint64_t DecodeVarint(std::string_view bytes, uint32_t& count) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size() && i < 10; ++i) {
    auto byte = static_cast<uint8_t>(bytes[i]);
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      count = static_cast<uint32_t>(i + 1);
      return value;
    }
  }
  count = 0;
  return 0;
}

std::string VarintBytes(uint64_t value) {
  uint8_t buffer[10];
  return std::string(reinterpret_cast<char*>(buffer), EncodeVarint(value, buffer));
}

size_t EncodeOrderedInt(uint8_t length_class, uint64_t value, uint8_t* buffer) {
  if (length_class > 3 || value > kOrderedMax[length_class]) return 0;
  if (value == 0) {
    buffer[0] = 0;
    return 1;
  }
  // Class 0 has no length bits, and the length formula below would give 255, with its 8 bits, two
  // bytes.
  if (length_class == 0) {
    buffer[0] = static_cast<uint8_t>(value);
    return 1;
  }
  int bits = BitLength(value);
  // Whole bytes first, then one more if the leftover bits fit beside the length bits, else two. In
  // class 2, 63 has 6 bits and takes one byte; 64 has 7, more than the 6 free ones, and takes two:
  // 00 40, which becomes 40 40 when the length is added.
  size_t length = bits / 8 + (bits % 8 <= 8 - length_class ? 1 : 2);
  for (size_t i = 0; i < length; ++i) {
    buffer[length - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  }
  buffer[0] |= static_cast<uint8_t>((length - 1) << (8 - length_class));
  return length;
}

uint64_t DecodeOrderedInt(uint8_t length_class, std::string_view bytes, uint32_t& count) {
  count = 0;
  if (bytes.empty() || length_class > 3) return 0;
  auto first = static_cast<uint8_t>(bytes[0]);
  // For 80 FF FF in class 2 the top two bits give 2, so 3 bytes; the mask 3F clears them and the
  // rest reads as 65535.
  size_t length = length_class == 0 ? 1 : (first >> (8 - length_class)) + 1;
  uint8_t mask = static_cast<uint8_t>(0xff >> length_class);
  if (bytes.size() < length) return 0;
  uint64_t value = first & mask;
  for (size_t i = 1; i < length; ++i) value = value * 256 + static_cast<uint8_t>(bytes[i]);
  count = static_cast<uint32_t>(length);
  return value;
}

std::string OrderedIntBytes(uint8_t length_class, uint64_t value) {
  uint8_t buffer[8];
  return std::string(reinterpret_cast<char*>(buffer), EncodeOrderedInt(length_class, value, buffer));
}

// The ids from `start` on must be ascending: the first is checked against `base` and the last
// against the capacity, before anything is written. Bytes past `existing` are zeroed as the loop
// reaches them, so the buffer may start uninitialised.
bool EncodeVDbSetBitmap(const std::vector<VDbId>& ids, size_t start, size_t existing, uint32_t base,
                        size_t capacity, uint8_t* buffer, size_t& length) {
  if (start >= ids.size()) {
    length = existing;
    return true;
  }
  if (ids[start] < base) return false;
  uint64_t span = static_cast<uint64_t>(ids.back()) - base + 1;
  if (span > 8 * static_cast<uint64_t>(capacity)) return false;
  size_t bytes = existing;
  for (size_t i = start; i < ids.size(); ++i) {
    // With base 2, id 3 has offset 1 and sets 40 in byte 0; id 10 has offset 8, adds byte 1 and
    // sets 80 there.
    uint64_t d = static_cast<uint64_t>(ids[i]) - base;
    while (d >= 8 * static_cast<uint64_t>(bytes)) buffer[bytes++] = 0;
    buffer[d / 8] |= static_cast<uint8_t>(1u << (7 - d % 8));
  }
  length = bytes;
  return true;
}

size_t DecodeVDbSet(std::string_view code, std::vector<VDbId>& ids) {
  if (code.empty()) return 0;
  uint32_t n = 0;
  uint64_t first = DecodeOrderedInt(2, code, n);
  if (n == 0) return 0;
  size_t added = 1;
  ids.push_back(static_cast<VDbId>(first));
  for (size_t i = 0; n + i < code.size(); ++i) {
    auto byte = static_cast<uint8_t>(code[n + i]);
    for (int j = 0; j < 8; ++j) {
      if (byte & (0x80 >> j)) {
        ids.push_back(static_cast<VDbId>(first + 1 + 8 * i + j));
        ++added;
      }
    }
  }
  return added;
}

bool VDbSetContains(std::string_view code, VDbId id) {
  if (code.empty()) return false;
  uint32_t n = 0;
  uint64_t first = DecodeOrderedInt(2, code, n);
  if (n == 0) return false;
  if (id == first) return true;
  // Signed, so that an id below the smallest one turns negative and is rejected instead of
  // wrapping to a large offset.
  int64_t d = static_cast<int64_t>(id) - static_cast<int64_t>(first + 1);
  if (d < 0 || static_cast<uint64_t>(d / 8) >= code.size() - n) return false;
  return (static_cast<uint8_t>(code[n + d / 8]) >> (7 - d % 8)) & 1;
}

std::string EncodeVDbSet(const VDbSet& ids) {
  if (ids.empty()) return {};
  std::vector<VDbId> sorted(ids.begin(), ids.end());
  uint8_t buffer[kVDbSetCodeCapacity];
  size_t head = EncodeOrderedInt(2, sorted[0], buffer);
  size_t bitmap = 0;
  // The result needs no check: the set iterates in ascending order, and the at most 65535 ids
  // after the first fit in 8192 bytes. A single id leaves the bitmap empty.
  EncodeVDbSetBitmap(sorted, 1, 0, static_cast<uint32_t>(sorted[0]) + 1,
                     sizeof(buffer) - head, buffer + head, bitmap);
  return std::string(reinterpret_cast<char*>(buffer), head + bitmap);
}

// A code that cannot be decoded gives the empty set, not the main VDb.
VDbSet RecordVDbs(std::string_view code) {
  if (code.empty()) return {kMainVDb};
  std::vector<VDbId> ids;
  DecodeVDbSet(code, ids);
  return VDbSet(ids.begin(), ids.end());
}

std::string EncodeObjectKey(const Schema& schema, std::string_view type_name,
                            std::string_view object_id) {
  std::string key(1, kObjectPrefix);
  key += schema.EncodeObjectTypeId(type_name);
  // The length in front of the id keeps one object's key from being a prefix of another's:
  // "rule-1" and "rule-10" already differ in the length byte.
  key += VarintBytes(object_id.size());
  key += object_id;
  return key;
}

std::string EncodeTypePrefix(const Schema& schema, std::string_view type_name) {
  return std::string(1, kObjectPrefix) + schema.EncodeObjectTypeId(type_name);
}

namespace {

// Position of the id and its length within an object key; false when
// malformed.
bool SplitObjectKey(const Schema& schema, std::string_view key, std::string* type_name,
                    size_t& id_pos, size_t& id_len) {
  if (key.size() < 3 || key[0] != kObjectPrefix) return false;
  uint32_t t = 0;
  std::string name = schema.DecodeObjectTypeId(key.substr(1), t);
  if (t == 0) return false;
  uint32_t m = 0;
  uint64_t len = DecodeVarint(key.substr(1 + t), m);
  // The bytes used so far never exceed the key, so the subtraction cannot wrap; adding `len` to a
  // position instead could overflow.
  if (m == 0 || len > key.size() - 1 - t - m) return false;
  id_pos = 1 + t + m;
  id_len = len;
  if (type_name != nullptr) *type_name = std::move(name);
  return true;
}

}  // namespace

bool DecodeObjectKey(const Schema& schema, std::string_view key, std::string* type_name,
                     std::string* object_id, std::string* code) {
  size_t pos = 0, len = 0;
  std::string name;
  if (!SplitObjectKey(schema, key, &name, pos, len)) return false;
  if (code != nullptr && key.size() > pos + len) code->assign(key.substr(pos + len));
  if (type_name != nullptr) *type_name = std::move(name);
  if (object_id != nullptr) object_id->assign(key.substr(pos, len));
  return true;
}

// True means only that the key is well formed. Without a code in the key `code` keeps its old
// content, so a reused string must be cleared first.
bool GetKeyVDbSetCode(const Schema& schema, std::string_view key, std::string& code) {
  size_t pos = 0, len = 0;
  if (!SplitObjectKey(schema, key, nullptr, pos, len)) return false;
  if (key.size() > pos + len) code.assign(key.substr(pos + len));
  return true;
}

// An empty value leaves `body` as it was, while a value of one byte makes it empty.
void StripValuePrefix(std::string_view value, std::string& body) {
  if (!value.empty()) body.assign(value.substr(1));
}

// The ordered integers make a scan meet transactions by ascending id and the units of one
// transaction by index. Transaction 5 with 2 units has the key 01 05 02 01 for index 1.
std::string TxnLogKey(uint64_t txn_id, uint64_t units, uint64_t index) {
  return std::string(1, kTxnLogPrefix) + OrderedIntBytes(3, txn_id) + VarintBytes(units) +
         OrderedIntBytes(3, index);
}

std::string VDbIdsText(const VDbSet& ids) {
  std::string text;
  for (VDbId id : ids) {
    if (!text.empty()) text += ", ";
    text += std::to_string(id);
  }
  return text;
}

}  // namespace ozn::velkdb
