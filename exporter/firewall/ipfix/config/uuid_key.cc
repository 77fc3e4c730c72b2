/*
 * Formats a key's two 64-bit halves as 36 characters of lower-case hex, grouped 8-4-4 from the
 * left half and 4-12 from the right.
 */
#include "ipfix_config/uuid_key.h"

#include <cinttypes>
#include <cstdio>

namespace ozn::exporter::fw {

std::string UuidKeyText(const UuidKey& key) {
  const uint64_t left = UuidLeft(key);
  const uint64_t right = UuidRight(key);
  char text[37];
  std::snprintf(text, sizeof text, "%08" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%012" PRIx64, left >> 32,
                (left >> 16) & 0xffff, left & 0xffff, right >> 48, right & uint64_t{0xffffffffffff});
  return text;
}

}  // namespace ozn::exporter::fw
