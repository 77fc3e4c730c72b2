// Uuid texts from arbitrary bytes; one that reads must print back as the
// canonical form of its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fwrunner/uuid_text.h"

using namespace ozn::exporter::firewall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint64_t left = 0, right = 0;
  if (!UuidFromText(text, left, right)) return 0;
  uint64_t again[2] = {0, 0};
  if (!UuidFromText(UuidToText(left, right), again[0], again[1]) || again[0] != left || again[1] != right) {
    std::abort();
  }
  return 0;
}
