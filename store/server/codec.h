// Byte forms of the store's database keys.
//
// Varint: 7-bit groups, least significant first, 0x80 on every byte but the
//   last (300 -> AC 02).
// Ordered integer of class N (0..3): big-endian in the fewest bytes L that
//   leave the top N bits of the first byte free; those bits hold L - 1. Codes
//   of one class sort bytewise like their values (class 2: 64 -> 40 40,
//   65535 -> 80 FF FF; class 3: 32 -> 20 20). 0 is the byte 00.
// VDb-set code: the smallest id f as a class-2 ordered integer, then a bitmap
//   whose bit j (most significant first) of byte i stands for f + 1 + 8i + j,
//   ending with the byte of the largest id ({1, 3, 10} -> 01 40 80). The empty
//   set is the empty code.
// Object key: 00, varint type id, varint id length, id, then optionally the
//   VDb-set code of the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ozn::velkdb {

class Schema;

using VDbId = uint16_t;
using VDbSet = std::set<VDbId>;

inline constexpr char kObjectPrefix = 0x00;
inline constexpr char kTxnLogPrefix = 0x01;
inline constexpr char kLastTxnIdKey = 0x02;
inline constexpr char kVDbNamePrefix = 0x03;
inline constexpr char kClientCertPrefix = 0x04;
inline constexpr VDbId kMainVDb = 1;
// Room for the longest VDb-set code: a 4-byte first id and 8192 bitmap bytes.
inline constexpr size_t kVDbSetCodeCapacity = 8196;

// Writes at most 10 bytes; returns how many.
size_t EncodeVarint(uint64_t value, uint8_t* buffer);
// Reads a varint; `count` gets the bytes used, 0 when `bytes` ends inside it
// or it runs past 10 bytes (the value is then 0).
uint64_t DecodeVarint(std::string_view bytes, uint32_t& count);
std::string VarintBytes(uint64_t value);

// Writes at most 8 bytes; returns how many, 0 for a value beyond the class
// (nothing written).
size_t EncodeOrderedInt(uint8_t length_class, uint64_t value, uint8_t* buffer);
// `count` gets the code's length, 0 when `bytes` is shorter than it.
uint64_t DecodeOrderedInt(uint8_t length_class, std::string_view bytes, uint32_t& count);
// Empty for a value beyond the class.
std::string OrderedIntBytes(uint8_t length_class, uint64_t value);

// Writes or extends the bitmap of a code whose bits stand for base, base+1...
// `existing` bytes of `buffer` already hold bits, `capacity` is its size.
// Fails, writing nothing, when ids[start] < base or the largest id does not
// fit.
bool EncodeVDbSetBitmap(const std::vector<VDbId>& ids, size_t start, size_t existing, uint32_t base,
                        size_t capacity, uint8_t* buffer, size_t& length);
// Appends the ids of a code in ascending order; returns how many.
size_t DecodeVDbSet(std::string_view code, std::vector<VDbId>& ids);
bool VDbSetContains(std::string_view code, VDbId id);
std::string EncodeVDbSet(const VDbSet& ids);
// The ids a record key's code names; {1} for a key without code.
VDbSet RecordVDbs(std::string_view code);

std::string EncodeObjectKey(const Schema& schema, std::string_view type_name,
                            std::string_view object_id);
std::string EncodeTypePrefix(const Schema& schema, std::string_view type_name);
// False when the key is malformed (the outputs are then untouched). `code`,
// when given, is set only when the key carries one.
bool DecodeObjectKey(const Schema& schema, std::string_view key, std::string* type_name,
                     std::string* object_id, std::string* code);
bool GetKeyVDbSetCode(const Schema& schema, std::string_view key, std::string& code);
void StripValuePrefix(std::string_view value, std::string& body);

// Transaction-log unit key: 01, class-3 transaction id, varint unit count,
// class-3 unit index.
std::string TxnLogKey(uint64_t txn_id, uint64_t units, uint64_t index);

std::string VDbIdsText(const VDbSet& ids);

}  // namespace ozn::velkdb
