// Any store prefix list through the PrefixList UPDATE builder: what it
// refuses is fine; what it builds must hold every entry, within the
// length its own field gives, as the module reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "agents/config/router/gnr_prefix_list_msg.h"
#include "agents/config/runtime/logger.h"

namespace {

namespace v3 = talvor::ozn::velkdb;
using namespace CfgAgent;

uint16_t Be16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfgAgentLogLevel = LEVEL_OFF;
  v3::PrefixListMsg list;
  if (!list.ParseFromArray(data, static_cast<int>(size))) return 0;
  if (!PrefixListRefusal(list).empty()) return 0;
  uint8_t* record = BuildPrefixListUpdate(list);
  const size_t n = Be16At(record + offsetof(GnrPrefixListHead, numEntries));
  if (n != static_cast<size_t>(list.prefix_size())) std::abort();
  if (GetTlvLength(record) != sizeof(GnrPrefixListHead) + n * sizeof(GnrPrefixListEntry)) std::abort();
  for (size_t i = 0; i < n; ++i) {
    const auto* e = reinterpret_cast<const GnrPrefixListEntry*>(record + sizeof(GnrPrefixListHead)) + i;
    if (e->prefixLength != list.prefix(static_cast<int>(i)).network().prefix_length()) std::abort();
  }
  std::free(record);
  return 0;
}
