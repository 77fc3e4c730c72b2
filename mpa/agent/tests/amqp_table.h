// Header-table entries as a broker's peer writes them, for tests and benches
// that build properties by hand.
#pragma once

#include <amqp.h>

namespace OznMpa::testing {

inline amqp_table_entry_t Text(const char* key, const char* value) {
  amqp_table_entry_t entry{};
  entry.key = amqp_cstring_bytes(key);
  entry.value.kind = AMQP_FIELD_KIND_UTF8;
  entry.value.value.bytes = amqp_cstring_bytes(value);
  return entry;
}

}  // namespace OznMpa::testing
