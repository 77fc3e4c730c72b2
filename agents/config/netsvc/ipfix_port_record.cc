#include "agents/config/netsvc/ipfix_port_record.h"

#include <cmath>
#include <cstring>

#include "agents/config/runtime/logger.h"
#include "ozn_ipfix.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;

static_assert(sizeof(IpfixCollector) == 20 && sizeof(IpfixOznPortProp) == 184, "the module's record changed");

namespace {

constexpr double kPercentScale = 1000.0;

uint32_t RateOf(bool hasOneIn, uint32_t oneIn, bool hasPercent, double percent) {
  double rate = 0;
  if (hasOneIn) {
    rate = 100.0 / oneIn * kPercentScale;
  } else if (hasPercent) {
    rate = percent * kPercentScale;
  }
  // Truncated toward zero to 64 bits, of which the record keeps the low 32;
  // what has no 64-bit form (one in 0 is infinite) counts as no sampling.
  if (!std::isfinite(rate) || std::fabs(rate) >= 9.2e18) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(rate));
}

void FillSlot(IpfixCollector& slot, const v::IpfixCollectorMsg& c) {
  if (c.ip_address().has_ipv6()) {
    // A value of other than 16 bytes is cut or zero-padded to the slot.
    const std::string& a = c.ip_address().ipv6();
    std::memcpy(slot.address, a.data(), std::min(a.size(), sizeof slot.address));
    slot.isIPv6 = 1;
  } else {
    const uint32_t a = c.ip_address().ipv4();
    const uint8_t octets[4] = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    std::memcpy(slot.address, octets, sizeof octets);
  }
  slot.collectorPort = static_cast<uint16_t>(c.port());
}

}  // namespace

uint32_t IpfixSamplingRate(const v::IpfixSwitchGlobalConfigMsg& c) {
  return RateOf(c.has_obsolete_probability(), c.obsolete_probability(), c.has_probability(), c.probability());
}

uint32_t IpfixSamplingRate(const v::IpfixSwitchProfileMsg& p) {
  return RateOf(p.has_obsolete_probability(), p.obsolete_probability(), p.has_probability(), p.probability());
}

uint8_t IpfixSampleFlags(const v::IpfixSwitchProfileMsg& profile) {
  bool vnic = false, uplink = false;
  for (int location : profile.sample_location()) {
    if (location == v::IpfixSwitchProfileMsg::VNIC) {
      vnic = true;
    } else if (location == v::IpfixSwitchProfileMsg::UPLINK) {
      uplink = true;
    } else {
      CFGAGENT_LOG(LEVEL_ERROR, "Ipfix: unknown sampling location, using default");
      return 0;
    }
  }
  return vnic && !uplink ? IPFIX_FLAG_VNIC_ONLY : 0;
}

std::string BuildIpfixPortRecord(const std::string& portId, const IpfixPortSettings& s) {
  size_t count = s.collectors.size();
  if (count > IPFIX_MAX_COLLECTORS) {
    CFGAGENT_LOG(LEVEL_WARN, "BuildIpfixOznPortPropUpdateData: %1 of %2 collectors left out for %3, a port takes %4",
                 static_cast<unsigned long>(count - IPFIX_MAX_COLLECTORS), static_cast<unsigned long>(count), portId,
                 IPFIX_MAX_COLLECTORS);
    count = IPFIX_MAX_COLLECTORS;
  }
  IpfixOznPortProp record;
  std::memset(&record, 0, sizeof record);
  record.idleFlowTimeout = s.idleTimeout;
  record.activeFlowTimeout = s.activeTimeout;
  record.samplingRate = s.samplingRate;
  record.flags = s.flags;
  record.collectorCount = static_cast<uint8_t>(count);
  record.virtualObsLen = static_cast<uint16_t>(portId.size());
  record.obsDomainID = s.domain;
  record.srcIPv4 = 0;
  CFGAGENT_LOG(LEVEL_INFO, "BuildIpfixOznPortPropUpdateData: uild ipfix config for %1 collectorCount:%2", portId,
               static_cast<unsigned long>(count));
  for (size_t i = 0; i < count; ++i) {
    FillSlot(record.collectors[i], s.collectors[i]);
    CFGAGENT_LOG(LEVEL_DEBUG, "BuildIpfixOznPortPropUpdateData: collector %1, isIpv6 %2, port %3",
                 static_cast<unsigned long>(i), record.collectors[i].isIPv6, record.collectors[i].collectorPort);
  }
  std::string bytes(reinterpret_cast<const char*>(&record), sizeof record);
  bytes += portId;
  return bytes;
}

void AddIpfixPortProperty(MarrowEntityUpdate& update, const std::string& portId, std::string value) {
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = 1;
  PortPropertyValue entry;
  entry.key = IPFIX_PORT_PROPERTY;
  entry.value = std::move(value);
  update.ports[portId].push_back(std::move(entry));
}

}  // namespace CfgAgent
