// Store uuids as the IPFIX configuration keeps them: the 16 bytes of `left`
// then `right`, each in host order, ordered byte by byte as unsigned values.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "fwrunner/uuid_text.h"

namespace ozn::exporter::fw {

using UuidKey = std::array<uint8_t, 16>;

inline UuidKey MakeUuidKey(uint64_t left, uint64_t right) {
  UuidKey key;
  std::memcpy(key.data(), &left, sizeof left);
  std::memcpy(key.data() + sizeof left, &right, sizeof right);
  return key;
}

// Any of the generated uuid messages; an absent one reads as zeros.
template <typename UuidMsg>
UuidKey UuidKeyOf(const UuidMsg& id) {
  return MakeUuidKey(id.left(), id.right());
}

inline uint64_t UuidLeft(const UuidKey& key) {
  uint64_t v;
  std::memcpy(&v, key.data(), sizeof v);
  return v;
}

inline uint64_t UuidRight(const UuidKey& key) {
  uint64_t v;
  std::memcpy(&v, key.data() + sizeof v, sizeof v);
  return v;
}

// `left` then `right`, most significant byte first, grouped 8-4-4-4-12.
inline std::string UuidKeyText(const UuidKey& key) { return firewall::UuidToText(UuidLeft(key), UuidRight(key)); }

}  // namespace ozn::exporter::fw
