// A port's discovery and spoof-guard settings: port properties the switch
// security module takes when they are written.
#include <vector>

#include "switchmgmt/switchsec.h"
#include "vsmarrow_store.h"

using namespace switchmgmt;

namespace {

constexpr char kDiscovery[] = "com.talvor.vswitch.port.swsec.discovery";
constexpr char kSecurity[] = "com.talvor.vswitch.port.swsec.security";
constexpr uint32_t kRecordLen = 32;
constexpr uint32_t kListFlags = 0x40;
constexpr uint32_t kBindingV4 = 0x1 | 0xc;
constexpr uint32_t kBindingV6 = 0x2 | 0xc;
constexpr uint32_t kV4Prefix = 32;

// The list's header and bindings, 32 bytes each.
struct __attribute__((packed)) ListHeader {
  uint32_t flags;
  uint8_t zero[16];
  uint32_t word20;
  uint32_t count;
  uint32_t word28;
};
struct __attribute__((packed)) Binding {
  uint32_t flags;
  uint16_t vlanId;
  uint8_t mac[6];
  uint32_t addr[4];
  uint32_t prefixLen;
};
static_assert(sizeof(ListHeader) == kRecordLen && sizeof(Binding) == kRecordLen);

}  // namespace

extern "C" {

HXK_ReturnStatus SwSecConfigureDiscovery(const char* alias, const char* portId, bool first, bool second, bool,
                                         bool, uint32_t) {
  return WithAlias(alias, [&](const SwitchId& sw) {
    if (!first && !second) return Erase(Level::kPort, sw, portId, kDiscovery);
    const uint8_t flags[2] = {uint8_t(first ? 1 : 0), uint8_t(second ? 1 : 0)};
    return Write(Level::kPort, sw, portId, kDiscovery, flags, sizeof flags, CONFIG_PROP_TYPE);
  });
}

HXK_ReturnStatus SwSecConfigurePortSpoofguard(const char* alias, const char* portId, const SwSecParam* param) {
  if (param == nullptr) return HXK_BAD_PARAM;
  const SwSecSetSpoofguard& sg = param->sgList;
  // The caller's count must lie in its own list.
  if (sg.numEntries > SWSEC_MAX_SPOOFGUARD_ENTRIES) return HXK_BAD_PARAM;
  std::vector<uint8_t> buf((sg.numEntries + 1) * kRecordLen, 0);
  ListHeader head{};
  head.flags = kListFlags;
  head.count = sg.numEntries;
  std::memcpy(buf.data(), &head, sizeof head);
  return WithAlias(alias, [&](const SwitchId& sw) {
    for (uint32_t i = 0; i < sg.numEntries; ++i) {
      const SwSecUserVmi& v = sg.vmi[i];
      Binding b{};
      if (v.v6) {
        b.flags = kBindingV6;
        std::memcpy(b.addr, v.ip.ipv6Addr, sizeof b.addr);
        b.prefixLen = v.prefixLen;
      } else {
        b.flags = kBindingV4;
        b.addr[0] = v.ip.ipv4Addr;
        b.prefixLen = kV4Prefix;
      }
      std::memcpy(b.mac, v.macAddr, sizeof b.mac);
      b.vlanId = v.vlanId;
      std::memcpy(buf.data() + (i + 1) * kRecordLen, &b, sizeof b);
    }
    return Write(Level::kPort, sw, portId, kSecurity, buf.data(), uint32_t(buf.size()), CONFIG_PROP_TYPE);
  });
}

}  // extern "C"
