// Property values as the dump reads them from the switch snapshot: any bytes
// under any well-known key (or none) are written without reading past them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mgmt/switch/dump_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool sorted = (switchdump::SortFormatters(), true);
  (void)sorted;
  if (size < 2) return 0;
  // Byte 0 picks the key (past the table: a key of no form of its own),
  // byte 1 the type and the entity size; the rest is the value, in a block
  // of its own size so a read past it is seen.
  const size_t pick = data[0] % (switchdump::FormatterCount() + 1);
  const char* key = pick < switchdump::FormatterCount() ? switchdump::FormatterKey(pick) : "com.talvor.other";
  std::vector<uint8_t> value(data + 2, data + size);
  switchdump::DumpContext c;
  c.capacity = switchdump::kInitialCapacity;
  c.text = static_cast<char*>(std::malloc(c.capacity));
  c.text[0] = '\0';
  c.bigEntities = data[1] & 1;
  switchdump::FormatProperty(&c, key, value.data(), static_cast<uint32_t>(value.size()), data[1] & 0x3c);
  std::free(c.text);
  return 0;
}
