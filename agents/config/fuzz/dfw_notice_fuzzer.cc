// A message of any content on the firewall module's link, through the
// notice reader and the filter repository's handler: a filter notice only
// from a whole record of type 1, its names within their fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_filter_wire.h"
#include "agents/config/runtime/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace CfgAgent;
  cfgAgentDfwLogLevel = LEVEL_OFF;
  if (size > 65535) return 0;
  // Exactly the bytes that came: a read past them is a finding.
  const std::vector<unsigned char> message(data, data + size);
  const FilterNotice notice = ParseFilterNotice(message.data(), message.size());
  if (notice.kind == FilterNotice::Kind::kFilter) {
    if (size < sizeof(FilterNotification) || notice.type != kFilterCreatedNotice) abort();
    if (notice.agentName.size() > 99 || notice.filterName.size() > 99 || notice.vifId.size() > kVifIdSize) abort();
  } else if (!notice.agentName.empty() || !notice.filterName.empty() || !notice.vifId.empty()) {
    abort();
  }
  static DfwFilterRepo* repo = [] {
    auto* r = new DfwFilterRepo;
    r->AddRef();
    FilterRecord held;
    held.info.filterName = "vm1.eth0.talvor-sfw";
    r->SetFilters(0, {{"5001a0b0-0000-4000-8000-000000000001", held}});
    return r;
  }();
  repo->DataplanePktHandler(message.data(), static_cast<int>(message.size()));
  return 0;
}
