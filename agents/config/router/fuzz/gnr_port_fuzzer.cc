// Any store router port (and NDRA profile) through the LIF add builder:
// what it refuses is fine; what it builds must walk, by its own counts and
// flags, to exactly the record's length, as the module walks it.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agents/config/router/gnr_port_msg.h"
#include "agents/config/runtime/logger.h"

namespace {

namespace v3 = talvor::ozn::velkdb;
using namespace CfgAgent;

uint16_t Be16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

size_t Walk(const uint8_t* record) {
  const auto& e = *reinterpret_cast<const GnrLifAddEntry*>(record + sizeof(GnrLifUpdateHead));
  const uint16_t flags = ntohs(e.lifFlags);
  size_t at = sizeof(GnrLifUpdateHead) + sizeof(GnrLifAddEntry) + size_t{e.numIp} * sizeof(GnrLifIpAddEntry);
  if (flags & GNR_LIF_DHCP_RELAY) at += sizeof(GnrDhcpRelayHead) + size_t{record[at]} * sizeof(GnrDhcpRelayServer);
  if (flags & GNR_LIF_NDRA)
    at += sizeof(GnrNdraHead) + size_t{record[at + 29]} * sizeof(GnrNdraDomain) +
          size_t{record[at + 30]} * sizeof(GnrNdraDnsServer);
  for (uint16_t i = 0; i < ntohs(e.numRoutingPolicies); ++i)
    at += sizeof(GnrRoutingPolicyHead) + size_t{Be16At(record + at + 1)} * sizeof(GnrPolicyPair);
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  cfgAgentLogLevel = LEVEL_OFF;
  const size_t split = std::min<size_t>(Be16At(data + 1), size - 3);
  v3::LogRouterPortConfigMsg port;
  v3::NdraProfileConfigMsg ndra;
  if (!port.ParseFromArray(data + 3, static_cast<int>(split))) return 0;
  const bool withNdra = ndra.ParseFromArray(data + 3 + split, static_cast<int>(size - 3 - split)) && (data[0] & 1);
  GnrLifFacts facts;
  facts.gnrId = 7;
  facts.marrowId = std::string(data[0] >> 2, 'h');
  facts.ndra = withNdra ? &ndra : nullptr;
  if (!LifAddRefusal(port, facts).empty()) return 0;
  uint8_t* record = BuildLifAdd(port, facts);
  if (Walk(record) != GetTlvLength(record)) std::abort();
  std::free(record);
  return 0;
}
