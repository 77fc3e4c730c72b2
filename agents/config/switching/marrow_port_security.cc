// Port security, QoS and MAC-management properties, the fixed MAC
// management of SPF ports, and IP discovery (own configuration or the
// effective profile, and the ignore list).
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/switching/marrow_bytes.h"
#include "agents/config/switching/marrow_prop_convertor.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;
namespace b = bytes;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// Keys of port properties, passed as the first argument of PortPropertyValue. Each handler below
// builds a list of these key/value pairs and hands it to AddPortProperties.
constexpr uint16_t kSwsecEnabled = 43, kSwsecSecurity = 41, kSwsecDiscovery = 42, kSwsecDiscoveryV6 = 44,
                   kSwsecIgnoreList = 45;
constexpr uint16_t kShaperInput = 62, kShaperOutput = 63, kShaperBroadcast = 61, kTrafficMarking = 3,
                   kFlowCacheEnabled = 181, kMacManagement = 141;
// Key of a host switch record, not of a port property: it goes to MakeGnsPropertyItem together
// with a host switch id.
constexpr uint16_t kGnsLearnStatic = 9;
// Serves both as the upper bound for a configured limit and as the value used when none is
// configured. The bound is inclusive: 4096 is accepted, 4097 is rejected.
constexpr uint32_t kMaxMacLimit = 4096;

const char* OnOff(bool on) { return on ? "On" : "Off"; }

// Turns the address part of a packed entry, as laid out by FillWhiteListEntry, into text for the
// log. Anything not flagged as IPv4 is printed as IPv6, so callers must first check that one of
// the two address flags is set.
std::string EntryAddressText(const uint8_t* e) {
  const uint32_t flags = b::GetLe32(e);
  char buf[64];
  if (flags & MarrowPropConvertor::SecurityValue::ENTRY_IPV4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", e[12], e[13], e[14], e[15]);
  } else {
    std::string s;
    for (int i = 0; i < 16; i += 2) {
      // The shift binds tighter than the OR, so each byte pair becomes one big-endian group: 0x20,
      // 0x01 prints as "2001" and 0x00, 0x01 as "1". Runs of zero groups are not shortened, so
      // eight groups appear every time.
      std::snprintf(buf, sizeof buf, "%s%x", i ? ":" : "", unsigned(e[12 + i]) << 8 | e[13 + i]);
      s += buf;
    }
    return s;
  }
  return buf;
}

}  // namespace

// ---- switch security ---------------------------------------------------------------------------

template <class WhiteList>
bool MarrowPropConvertor::FillWhiteListEntry(uint8_t* entry, const WhiteList& w) {
  // Callers pass an uninitialised stack array, so clearing it first makes absent fields read as
  // zero. The layout is flags at 0, VLAN at 4, MAC at 6, address at 12 and prefix length at 28,
  // with the integers little-endian. The flags tell a reader which of the fields were really
  // given, since a zero alone cannot.
  std::memset(entry, 0, SecurityValue::ENTRY_SIZE);
  uint32_t flags = 0;
  if (w.has_vlan()) {
    flags |= SecurityValue::ENTRY_VLAN;
    b::Le16(entry + 4, static_cast<uint16_t>(w.vlan()));
  }
  if (w.has_mac_address()) {
    flags |= SecurityValue::ENTRY_MAC;
    b::Mac(entry + 6, w.mac_address().mac());
  }
  // An address without a prefix length stands for a single host, hence 32 for IPv4 and 128 for
  // IPv6. With no address the prefix stays 0 and neither address flag is set.
  uint32_t prefix = 0;
  if (w.has_ip_address()) {
    const v::IpPrefixMsg& ip = w.ip_address();
    if (ip.has_ipv4()) {
      flags |= SecurityValue::ENTRY_IPV4;
      b::Ipv4(entry + 12, ip.ipv4());
      prefix = ip.has_prefix_length() ? ip.prefix_length() : 32;
    } else if (ip.has_ipv6()) {
      // Gives up before the flags word is written, leaving the entry half filled. Callers must
      // drop the entry on false, as both of them do by moving on to the next list element.
      if (!b::Ipv6(entry + 12, ip.ipv6(), "whitelist entry")) return false;
      flags |= SecurityValue::ENTRY_IPV6;
      prefix = ip.has_prefix_length() ? ip.prefix_length() : 128;
    }
  }
  // Stored at the end because the flags are gathered field by field above.
  b::Le32(entry, flags);
  b::Le32(entry + 28, prefix);
  return true;
}

// Packs the configuration into one binary value: a fixed header, then the switch whitelist, the
// port whitelist and the BPDU exception MACs, in that order. LogSwitchSecurityValue walks the same
// layout, so a change to the order or the offsets has to be made in both.
std::string MarrowPropConvertor::BuildSwitchSecurityValue(const v::SwitchSecurityConfigMsg& sec) {
  // Protobuf hands out a default instance for an unset submessage, so these references can be read
  // even when the port has no spoof guard or rate limit configuration.
  const v::SpoofGuardConfigMsg& sg = sec.config_spoof_guard();
  const v::RateLimitConfigMsg& rl = sec.config_rate_limit();
  const bool swOn = sec.has_config_spoof_guard() && sg.enable();
  const bool portOn = sec.has_config_spoof_guard() && sg.port_enable();
  // Zero-filled so that a feature left off also leaves its list count at 0, which tells a reader
  // that no entries of that kind follow.
  std::vector<uint8_t> buf(SecurityValue::HEADER_SIZE, 0);
  uint32_t features = 0;
  // Each setting maps to one bit of the features word. A rate limit has no switch of its own: a
  // non-zero rate sets its bit, while 0 leaves it clear. Bits 0x1 and 0x40, for the two spoof
  // guards, are added further down where their lists are appended.
  if (sec.bpdu_filter()) features |= 0x4;
  if (rl.rx_broadcast() != 0) features |= 0x8;
  if (rl.rx_multicast() != 0) features |= 0x10;
  if (sec.dhcp_server_filter()) features |= 0x20;
  if (sec.dhcp_client_filter()) features |= 0x80;
  if (rl.tx_broadcast() != 0) features |= 0x100;
  if (rl.tx_multicast() != 0) features |= 0x200;
  if (sec.block_non_ip_traffic()) features |= 0x400;
  if (sec.dhcpv6_server_filter()) features |= 0x800;
  if (sec.dhcpv6_client_filter()) features |= 0x1000;
  if (sec.ra_guard()) features |= 0x2000;
  b::Le32(buf.data() + 4, rl.rx_broadcast());
  b::Le32(buf.data() + 8, rl.tx_broadcast());
  b::Le32(buf.data() + 12, rl.rx_multicast());
  b::Le32(buf.data() + 16, rl.tx_multicast());
  // Entries with an address the module cannot read are left out and not
  // counted, so the counts always match the bytes that follow.
  auto append = [&buf](const auto& list) {
    uint32_t n = 0;
    for (const auto& w : list) {
      uint8_t entry[SecurityValue::ENTRY_SIZE];
      if (!FillWhiteListEntry(entry, w)) continue;
      buf.insert(buf.end(), entry, entry + sizeof entry);
      ++n;
    }
    return n;
  };
  if (swOn) {
    features |= 0x1;
    // An enabled guard without entries is accepted: the feature bit is still set and the situation
    // is noted in the debug log.
    if (sg.white_list_size() == 0) {
      CFGAGENT_LOG(LEVEL_DEBUG, "Switch spoofguard enabled, but no whitelist is configured.");
    }
    b::Le32(buf.data() + 20, append(sg.white_list()));
  }
  if (portOn) {
    features |= 0x40;
    if (sg.port_white_list_size() == 0) {
      CFGAGENT_LOG(LEVEL_DEBUG, "Port spoofguard enabled, but no whitelist is configured.");
    }
    b::Le32(buf.data() + 24, append(sg.port_white_list()));
  }
  // Each exception contributes exactly six bytes, even one without a MAC, which goes out as zeros.
  // That is why the list size can serve as the count here, unlike the whitelists, whose unreadable
  // entries are skipped. With the filter off, the exceptions are not written at all.
  if (sec.bpdu_filter()) {
    b::Le32(buf.data() + 28, static_cast<uint32_t>(sec.bpdu_exception_size()));
    for (const v::BPDUExceptionListMsg& e : sec.bpdu_exception()) {
      uint8_t mac[6] = {};
      if (e.has_bpdu_mac()) b::Mac(mac, e.bpdu_mac().mac());
      buf.insert(buf.end(), mac, mac + 6);
    }
  }
  // Written after the lists because the spoof guard bits are added while those are being handled.
  // The log call below reads this word, so it has to come after it.
  b::Le32(buf.data(), features);
  LogSwitchSecurityValue(buf.data(), buf.size());
  return std::string(buf.begin(), buf.end());
}

// Decodes the finished value rather than the protobuf message, so the log shows what is really
// sent. The length parameter is unnamed and unused: the walk relies on the counts in the header,
// and the value must hold as many entries as they state.
void MarrowPropConvertor::LogSwitchSecurityValue(const uint8_t* value, size_t) {
  if (cfgAgentLogLevel < LEVEL_INFO) return;
  const uint32_t f = b::GetLe32(value);
  const uint32_t nSw = b::GetLe32(value + 20), nPort = b::GetLe32(value + 24), nBpdu = b::GetLe32(value + 28);
  CFGAGENT_LOG(LEVEL_INFO,
               "Switch Security DP Msg: Spoof Guard = %1, WhiteList size = %2, Port Spoof Guard = %3, Port WhiteList "
               "size = %4, BPDU filter = %5, BPDU filter size = %6, DHCP Client block = %7, DHCP Server block = %8, "
               "Block Non-IP traffic = %9",
               OnOff(f & 0x1), nSw, OnOff(f & 0x40), nPort, OnOff(f & 0x4), nBpdu, OnOff(f & 0x80), OnOff(f & 0x20),
               OnOff(f & 0x400));
  CFGAGENT_LOG(LEVEL_INFO,
               "Switch Security Rate limit DP Msg: Bcast Rx = %1, Bcast Tx = %2, Mcast Rx = %3, Mcast Tx = %4DHCPv6 "
               "Client block = %5, DHCPv6 Server block = %6, RA Guard = %7",
               OnOff(f & 0x8), OnOff(f & 0x100), OnOff(f & 0x10), OnOff(f & 0x200), OnOff(f & 0x1000),
               OnOff(f & 0x800), OnOff(f & 0x2000));
  // The summary above needs the info level; walking the individual entries is left to debug level.
  if (cfgAgentLogLevel < LEVEL_DEBUG) return;
  const uint8_t* e = value + SecurityValue::HEADER_SIZE;
  // The cursor is captured by reference, so each call resumes where the previous one stopped. With
  // two switch entries and one port entry, the port entry is found at HEADER_SIZE + 2 *
  // ENTRY_SIZE. The calls must therefore follow the order in which BuildSwitchSecurityValue
  // appends the lists.
  auto dump = [&e](uint32_t n, const char* name) {
    for (uint32_t i = 0; i < n; ++i, e += SecurityValue::ENTRY_SIZE) {
      const uint32_t flags = b::GetLe32(e);
      CFGAGENT_LOG(LEVEL_DEBUG, "[%1]:flags %2, vlanId %3, mac %4", i, flags,
                   static_cast<unsigned>(e[4] | e[5] << 8), b::MacText(e + 6));
      // Entries holding just a VLAN or a MAC have no address to print, and EntryAddressText would
      // show their zero bytes as an IPv6 address.
      if (flags & (SecurityValue::ENTRY_IPV4 | SecurityValue::ENTRY_IPV6)) {
        CFGAGENT_LOG(LEVEL_DEBUG, (flags & SecurityValue::ENTRY_IPV4) ? "%1[%2]:ipv4 %3/%4" : "%1[%2]:ipv6 %3/%4", name,
                     i, EntryAddressText(e), b::GetLe32(e + 28));
      }
    }
  };
  dump(nSw, "whiteListEntry");
  dump(nPort, "portWhiteListEntry");
  // BPDU exceptions are bare MACs without flags, hence the stride of 6 instead of ENTRY_SIZE.
  for (uint32_t i = 0; i < nBpdu; ++i, e += 6) CFGAGENT_LOG(LEVEL_DEBUG, "\tbpdu[%1] : %2", i, b::MacText(e));
}

// Shared by the security, IP discovery and ignore list updates, each of which puts this property
// ahead of its own.
void MarrowPropConvertor::AddSwitchSecurityEnabled(std::list<PortPropertyValue>& properties) {
  properties.emplace_back(kSwsecEnabled, std::string("true"));
}

void MarrowPropConvertor::AddSwitchSecurityProperty(std::list<PortPropertyValue>& properties,
                                                    const std::string& value) {
  AddSwitchSecurityEnabled(properties);
  // Pointer and length are passed because the value is binary and contains zero bytes, at which a
  // C string would end.
  properties.emplace_back(kSwsecSecurity, value.data(), value.size());
}

// Translates a port's switch security configuration into an update. A return of false means that
// nothing was added to the update; this holds for deletes and for unsupported operations, both of
// which leave before any property is built.
bool MarrowPropConvertor::HandleLSPSwitchSecurityUpdate(const Uuid& id, const Operation& op,
                                                        const PropertyType& type, const std::string& value,
                                                        MarrowEntityUpdate& update) {
  const std::string port = id.ToString();
  CFGAGENT_LOG(LEVEL_DEBUG, "Switch Security [%1]: op = %2 propType = %3", port, static_cast<unsigned>(op),
               static_cast<unsigned>(type));
  if (op == OPERATION_DELETE) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Switch Security [%1]: Delete is a NOOP.", port);
    return false;
  }
  if (op != OPERATION_UPDATE) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Unsupported operation input");
    return false;
  }
  v::LogSwitchPortConfigMsg lsp;
  // Partial parsing tolerates unset required fields; the accessors used below then return their
  // defaults.
  lsp.ParsePartialFromString(value);
  const v::SwitchSecurityConfigMsg& sec = lsp.switch_security();
  const v::SpoofGuardConfigMsg& sg = sec.config_spoof_guard();
  const v::RateLimitConfigMsg& rl = sec.config_rate_limit();
  CFGAGENT_LOG(LEVEL_DEBUG,
               "Switch Security proto message [%1]: Switch Spoof Guard = %2 Switch WhiteList size %3, Port Spoof Guard "
               "= %4 Port WhiteList size %5, BPDU filter = %6 BPDU filter size %7, DHCP Client block = %8, DHCP Server "
               "block = %9",
               port, OnOff(sg.enable()), sg.white_list_size(), OnOff(sg.port_enable()), sg.port_white_list_size(),
               OnOff(sec.bpdu_filter()), sec.bpdu_exception_size(), OnOff(sec.dhcp_client_filter()),
               OnOff(sec.dhcp_server_filter()));
  CFGAGENT_LOG(LEVEL_DEBUG,
               "Switch security config for blocking Non-IP traffic = %1DHCP Clientv6 block = %2, DHCPv6 Server block = "
               "%3, RA Guard = %4",
               OnOff(sec.block_non_ip_traffic()), OnOff(sec.dhcpv6_client_filter()), OnOff(sec.dhcpv6_server_filter()),
               OnOff(sec.ra_guard()));
  CFGAGENT_LOG(LEVEL_DEBUG, "Switch Security Rate Limit Config [%1]: Bcast Rx = %2, Bcast Tx = %3, Mcast Rx = %4, Mcast Tx = %5 ",
               port, rl.rx_broadcast(), rl.tx_broadcast(), rl.rx_multicast(), rl.tx_multicast());
  // These three mismatches are logged as errors but do not stop the update. The surplus list has
  // no effect, because BuildSwitchSecurityValue appends a list only when its feature is on.
  if (!sg.enable() && sg.white_list_size() > 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "spoofguard not enabled but whitelist size = %1", sg.white_list_size())
        .tag("errorCode:LCP00001");
  }
  if (!sg.port_enable() && sg.port_white_list_size() > 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "spoofguard port not enabled but whitelist size = %1", sg.port_white_list_size())
        .tag("errorCode:LCP00001");
  }
  if (!sec.bpdu_filter() && sec.bpdu_exception_size() > 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "no bpdu filter but bpdu exceptions size = %1", sec.bpdu_exception_size())
        .tag("errorCode:LCP00001");
  }
  std::list<PortPropertyValue> properties;
  AddSwitchSecurityProperty(properties, BuildSwitchSecurityValue(sec));
  AddPortProperties(port, std::move(properties), update);
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = GetKcpOperation(OPERATION_UPDATE);
  return true;
}

// ---- QoS ---------------------------------------------------------------------------------------

bool MarrowPropConvertor::ParseQosConfig(const v::LogSwitchPortQosConfigMsg& qos, uint8_t marking[4],
                                         uint32_t shapers[9]) {
  // Lets a failed check log its text and leave in one statement. Results go straight into the
  // caller's arrays, and fields missing from the message keep what the caller put there, so both
  // arrays must be preset. After a false return they may be partly filled and must not be used.
  auto reject = [](const std::string& text) {
    CFGAGENT_LOG(LEVEL_ERROR, text).tag("errorCode:LCP00001");
    return false;
  };
  if (qos.has_cos()) {
    marking[2] = static_cast<uint8_t>(qos.cos());
    if (marking[2] > 7) return reject("Invalid COS Tag: " + std::to_string(marking[2]));
  }
  if (qos.has_dscp()) {
    const v::DscpConfigMsg& d = qos.dscp();
    // Any mode other than TRUSTED is stored as 0. When the mode is absent, the caller's preset
    // stays in place.
    if (d.has_trust_mode()) marking[0] = d.trust_mode() == v::DscpConfigMsg::TRUSTED ? 1 : 0;
    if (d.has_dscp_value()) marking[1] = static_cast<uint8_t>(d.dscp_value());
    if (marking[1] > 63) return reject("Invalid DSCP Tag: " + std::to_string(marking[1]));
  }
  // Indexed directly by shaper type, to catch a second configuration of the same type.
  bool seen[4] = {};
  for (const v::ShaperConfigMsg& s : qos.shaper_config()) {
    if (!s.has_type()) return reject("Shaper Config without shaper type");
    const int t = s.type();
    // Has to come before the type is used, since it indexes the seen array and selects the slot
    // below.
    if (t < v::ShaperConfigMsg::INGRESS_RATE || t > v::ShaperConfigMsg::INGRESS_BROADCAST_RATE) {
      return reject("Invalid shaper type: " + std::to_string(t));
    }
    if (seen[t]) {
      return reject("Same shaper type (" + std::to_string(t) + ") configuration already specified " + std::to_string(t));
    }
    seen[t] = true;
    // Three consecutive numbers per type: average, peak and burst. Type 1 starts at shapers[0],
    // type 2 at shapers[3] and type 3 at shapers[6]; AddShaperProperties and
    // AddBroadcastShaperAndMarking read them from the same positions.
    uint32_t* slot = shapers + 3 * (t - 1);
    slot[0] = s.average();
    // A missing peak falls back to the average, which also satisfies the check below. An average
    // of 100 without a peak gives 100/100 and passes, whereas 100 with a peak of 50 is rejected.
    // Equal rates are allowed.
    slot[1] = s.has_peak() ? s.peak() : s.average();
    slot[2] = s.burst();
    if (slot[0] > slot[1]) {
      return reject("Peak bandwidth (" + std::to_string(slot[1]) + ") must be larger than average bandwidth (" +
                    std::to_string(slot[0]) + ")");
    }
  }
  // The bandwidth fields on the QoS message itself describe the same slot as an ingress shaper.
  // They count only when the shaper list had no such entry; otherwise the list wins and the fields
  // are ignored without an error.
  if (!qos.has_average_bandwidth()) return true;
  if (seen[v::ShaperConfigMsg::INGRESS_RATE]) {
    CFGAGENT_LOG(LEVEL_INFO, "Ingress shaper already specified, ignored");
    return true;
  }
  shapers[0] = qos.average_bandwidth();
  shapers[1] = qos.has_peak_bandwidth() ? qos.peak_bandwidth() : qos.average_bandwidth();
  // Without a burst size, the slot keeps the value preset by the caller.
  if (qos.has_burst_size()) shapers[2] = qos.burst_size();
  if (shapers[0] > shapers[1]) {
    return reject("Peak bandwidth (" + std::to_string(shapers[1]) + ") must be larger thanaverage bandwidth (" +
                  std::to_string(shapers[0]) + ")");
  }
  return true;
}

namespace {

// One shaper slot as the module reads it, or no bytes when it is unset.
PortPropertyValue ShaperValue(uint16_t key, const uint32_t* slot, uint64_t scale) {
  // The average alone decides whether a slot is in use, so a slot with average 0 yields an empty
  // value even if a peak or burst was given.
  if (slot[0] == 0) return PortPropertyValue(key, nullptr, 0);
  uint8_t v[24];
  // Widened before multiplying because the product can exceed 32 bits: 40000 * 125000 is
  // 5,000,000,000. The scale applies to average and peak, while the burst is stored as configured.
  b::Le64(v, uint64_t{slot[0]} * scale);
  b::Le64(v + 8, uint64_t{slot[1]} * scale);
  b::Le64(v + 16, slot[2]);
  return PortPropertyValue(key, v, sizeof v);
}

}  // namespace

// Adds both properties in every case, the unset ones with an empty value. The result tells whether
// either direction has a non-zero average; HandleLSPQoSUpdate uses it to choose the flow cache
// value.
bool MarrowPropConvertor::AddShaperProperties(std::list<PortPropertyValue>& properties, const uint32_t shapers[9]) {
  properties.push_back(ShaperValue(kShaperInput, shapers, 125000));
  properties.push_back(ShaperValue(kShaperOutput, shapers + 3, 125000));
  return shapers[0] != 0 || shapers[3] != 0;
}

bool MarrowPropConvertor::AddBroadcastShaperAndMarking(std::list<PortPropertyValue>& properties,
                                                       const uint8_t marking[4], const uint32_t shapers[9]) {
  // The broadcast slot is scaled by 125, not by 125000 as the other two are, so a configured 8 is
  // stored as 1000.
  properties.push_back(ShaperValue(kShaperBroadcast, shapers + 6, 125));
  // The marking bytes are sent when a CoS was set or the trust mode is 0. With the presets {1,
  // 255, 255, 0} neither holds and the value is empty; a CoS of 5 alone sends {1, 255, 5, 0}.
  if (marking[2] < 255 || marking[0] == 0) {
    properties.emplace_back(kTrafficMarking, marking, 4);
  } else {
    properties.emplace_back(kTrafficMarking, nullptr, 0);
  }
  return shapers[6] != 0;
}

// Turns the QoS part of the port configuration into the shaper, marking and flow cache properties.
// The update is touched only after parsing has succeeded, so a rejected configuration leaves it as
// it was.
bool MarrowPropConvertor::HandleLSPQoSUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                             const std::string& value, MarrowEntityUpdate& update) {
  const std::string port = id.ToString();
  CFGAGENT_LOG(LEVEL_DEBUG, "QoS Configuration [%1]: op = %2 propType = %3", port, static_cast<unsigned>(op),
               static_cast<unsigned>(type));
  if (value.empty()) {
    CFGAGENT_LOG(LEVEL_ERROR, "QoS Config is required for this request").tag("errorCode:LCP00001");
    return false;
  }
  v::LogSwitchPortConfigMsg lsp;
  lsp.ParsePartialFromString(value);
  // Presets for ParseQosConfig: trust on, 255 as the mark for an unset DSCP or CoS, and zero
  // averages for unused shapers.
  uint8_t marking[4] = {1, 255, 255, 0};
  uint32_t shapers[9] = {};
  // For operations other than an update the configuration is not applied. The presets then flow
  // through the same code and produce empty shaper and marking values, along with 3 for the flow
  // cache.
  if (op == OPERATION_UPDATE && !ParseQosConfig(lsp.qos(), marking, shapers)) return false;
  std::list<PortPropertyValue> properties;
  // Both results are stored first because each call also adds properties. Calling them inside the
  // condition below would let the short-circuit skip the second one whenever the first returned
  // true.
  const bool shaped = AddShaperProperties(properties, shapers);
  const bool broadcast = AddBroadcastShaperAndMarking(properties, marking, shapers);
  uint8_t fc[4];
  // One non-zero average among the three shapers is enough to select 2; without any the value is
  // 3.
  b::Le32(fc, shaped || broadcast ? 2 : 3);
  properties.emplace_back(kFlowCacheEnabled, fc, sizeof fc);
  AddPortProperties(port, std::move(properties), update);
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = GetKcpOperation(op);
  return true;
}

// ---- MAC management ------------------------------------------------------------------------------

namespace {

// Packs an 11-byte record without padding: three flag bytes, the limit at offset 3 and the policy
// at offset 7. The two integers are unaligned, so they are written bytewise in little-endian
// order; 4096 becomes 00 10 00 00.
PortPropertyValue MacMgmtValue(uint8_t changeAllowed, uint8_t learning, uint8_t flooding, uint32_t limit,
                               uint32_t policy) {
  uint8_t v[11] = {changeAllowed, learning, flooding};
  b::Le32(v + 3, limit);
  b::Le32(v + 7, policy);
  return PortPropertyValue(kMacManagement, v, sizeof v);
}

}  // namespace

// Builds the MAC management property from the port configuration, or an empty one on delete. Each
// check returns before AddPortProperties is called, so a false result leaves the update unchanged.
bool MarrowPropConvertor::HandleLSPMacMgmtUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                                 const std::string& value, MarrowEntityUpdate& update) {
  const std::string port = id.ToString();
  CFGAGENT_LOG(LEVEL_DEBUG, "MAC mgmt config [%1]: op = %2 propType = %3", port, static_cast<unsigned>(op),
               static_cast<unsigned>(type));
  std::list<PortPropertyValue> properties;
  if (op == OPERATION_UPDATE) {
    v::LogSwitchPortConfigMsg lsp;
    lsp.ParsePartialFromString(value);
    // An update without a MAC learning section is turned down instead of being filled with
    // defaults. Defaults apply just to a missing limit inside that section.
    if (!lsp.has_mac_management() || !lsp.mac_management().has_mac_learning()) {
      CFGAGENT_LOG(LEVEL_DEBUG, "Invalid MAC mgmt config [%1]: op = %2 propType = %3", port,
                   static_cast<unsigned>(op), static_cast<unsigned>(type));
      return false;
    }
    const v::MacManagementConfigMsg& mm = lsp.mac_management();
    const v::MacLearningMsg& ml = mm.mac_learning();
    // Used as they stand when the message has no MAC limit: the largest permitted limit and policy
    // 0, the same number ALLOW maps to.
    uint32_t limit = kMaxMacLimit, policy = 0;
    if (ml.has_mac_limit()) {
      limit = ml.mac_limit().limit();
      if (limit > kMaxMacLimit) {
        CFGAGENT_LOG(LEVEL_ERROR, "Invalid MAC Limit value [%1]. Max value is [%2]", limit, kMaxMacLimit)
            .tag("errorCode:LCP00001");
        return false;
      }
      // Held as an int so that a value outside the two handled policies can still be reported. The
      // numbers written are chosen here explicitly and do not depend on the protobuf enum's own
      // values.
      const int p = ml.mac_limit().policy();
      if (p == v::MacLimitMsg::ALLOW) {
        policy = 0;
      } else if (p == v::MacLimitMsg::DROP) {
        policy = 1;
      } else {
        CFGAGENT_LOG(LEVEL_ERROR, "Unsupported MAC Limit Policy [%1]", p).tag("errorCode:LCP00001");
        return false;
      }
    } else {
      CFGAGENT_LOG(LEVEL_DEBUG, "Setting default MAC limit[%1] and MAC limit policy[%2] values", kMaxMacLimit, 0u);
    }
    properties.push_back(MacMgmtValue(mm.mac_change_allowed(), ml.enabled(), ml.unicast_flooding_allowed(), limit,
                                      policy));
  } else if (op == OPERATION_DELETE) {
    // The key without any bytes takes the place of the 11-byte record when the configuration is
    // deleted.
    properties.emplace_back(kMacManagement, nullptr, 0);
  } else {
    CFGAGENT_LOG(LEVEL_ERROR, "Unsupported operation input").tag("errorCode:LCP00512");
    return false;
  }
  AddPortProperties(port, std::move(properties), update);
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = GetKcpOperation(op);
  return true;
}

// Uses a fixed record in place of the port's own configuration: all three flags on, the maximum
// limit and policy 0. The update has the same shape as the one from HandleLSPMacMgmtUpdate.
bool MarrowPropConvertor::BuildSpfPortMacMgmtUpdate(const std::string& portId, uint32_t operation,
                                                    MarrowEntityUpdate& update) {
  CFGAGENT_LOG(LEVEL_DEBUG, "SPF port MAC mgmt config [%1]: op = %2", portId, operation);
  std::list<PortPropertyValue> properties;
  if (operation == OPERATION_UPDATE) {
    properties.push_back(MacMgmtValue(1, 1, 1, kMaxMacLimit, 0));
  } else if (operation == OPERATION_DELETE) {
    properties.emplace_back(kMacManagement, nullptr, 0);
  }
  AddPortProperties(portId, std::move(properties), update);
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = GetKcpOperation(operation);
  return true;
}

bool MarrowPropConvertor::AddMacLearnStaticRecord(const std::string& hostSwitchId, uint32_t operation,
                                                  std::list<GnsPropertyItem>& records) {
  CFGAGENT_LOG(LEVEL_DEBUG, "SPF port MAC learn static config [%1]: op = %2", hostSwitchId, operation);
  if (operation == OPERATION_UPDATE) {
    // The lengths include the terminating zero: "true" is four characters plus one, and "false"
    // below is five plus one.
    records.push_back(MakeGnsPropertyItem(hostSwitchId, kGnsLearnStatic, "true", 5));
  } else if (operation == OPERATION_DELETE) {
    records.push_back(MakeGnsPropertyItem(hostSwitchId, kGnsLearnStatic, "false", 6));
  }
  return true;
}

void MarrowPropConvertor::AddSpfMacLearnStaticRecord(std::list<GnsPropertyItem>& records) {
  // Stops at the first SPF port in the list, so at most one record is added, for that port's host
  // switch. Without an SPF port the records stay unchanged.
  for (const auto& [portId, entry] : portList_) {
    if (!IsSpfPort(portId)) continue;
    AddMacLearnStaticRecord(entry.hostSwitchId, OPERATION_UPDATE, records);
    return;
  }
}

// ---- IP discovery ---------------------------------------------------------------------------------

std::string MarrowPropConvertor::IpDiscoverySourceName(uint32_t source) { return source == 2 ? "UPM" : "L2MP"; }

// Decides which configuration applies to a port and reports its origin in source: 0 for none, 1
// for the port's own, 2 for the profile. IpDiscoverySourceName turns that number into text for the
// logs.
bool MarrowPropConvertor::SelectIpDiscoveryConfig(bool hasOwn, const v::IpDiscoveryConfigMsg& own, bool hasProfile,
                                                  const v::IpDiscoveryConfigMsg& profile,
                                                  v::IpDiscoveryConfigMsg& effective, uint32_t& source) {
  // A port without its own configuration gets no result even if a profile exists, and effective is
  // left untouched.
  if (!hasOwn) {
    source = 0;
    return false;
  }
  // The profile replaces the port's own settings only if these are explicitly marked as default
  // and a profile is present. An own configuration with the mark unset or false wins over the
  // profile, and so does a default one when there is no profile.
  if (own.has_is_default() && own.is_default() && hasProfile) {
    effective = profile;
    source = 2;
    return true;
  }
  effective = own;
  source = 1;
  return true;
}

bool MarrowPropConvertor::QueryIpDiscoveryProfile(const std::string& serializedPortId,
                                                  v::IpDiscoveryConfigMsg& profile) const {
  v::ProfileMsg msg;
  // A missing service, a failed query and a profile without an IP discovery part all count as
  // having no profile. In each of these cases the output argument is left unchanged.
  if (!upmService_ || !upmService_->QueryEffectiveProfile(ozn::upm::ENTITY_LSP, serializedPortId,
                                                          v::IP_DISCOVERY_CONFIG, &msg)) {
    return false;
  }
  if (!msg.has_ip_discovery_config()) return false;
  profile = msg.ip_discovery_config();
  return true;
}

bool MarrowPropConvertor::QueryOwnIpDiscovery(const std::string& serializedPortId,
                                              v::IpDiscoveryConfigMsg& own) const {
  UuidMsg id;
  id.ParsePartialFromString(serializedPortId);
  std::string value;
  // The stored property holds a whole port configuration message, from which just the IP discovery
  // part is taken. A missing table is treated like a missing property.
  if (!configTable_ || !configTable_->QueryDesiredProperty(id, LSP_IP_DISCOVERY, value)) return false;
  v::LogSwitchPortConfigMsg lsp;
  lsp.ParsePartialFromString(value);
  own = lsp.ip_discovery();
  return true;
}

// Collects both candidates for SelectIpDiscoveryConfig. The kind says which of them the caller
// already holds in given: 1 for the port's own configuration, 2 for the profile. The other one is
// queried; with kind 2, for instance, the own configuration comes from the table and the profile
// is used as passed in.
bool MarrowPropConvertor::GetEffectiveIpDiscoveryConfig(const std::string& serializedPortId, uint32_t kind,
                                                        const v::IpDiscoveryConfigMsg& given,
                                                        v::IpDiscoveryConfigMsg& effective, uint32_t& source) {
  v::IpDiscoveryConfigMsg own, profile;
  bool hasOwn = true, hasProfile = true;
  if (kind == 1) {
    own = given;
  } else {
    hasOwn = QueryOwnIpDiscovery(serializedPortId, own);
  }
  if (kind == 2) {
    profile = given;
  } else {
    hasProfile = QueryIpDiscoveryProfile(serializedPortId, profile);
  }
  return SelectIpDiscoveryConfig(hasOwn, own, hasProfile, profile, effective, source);
}

void MarrowPropConvertor::AddIpDiscoveryProperties(const std::string& portId, const v::IpDiscoveryConfigMsg& c,
                                                   MarrowEntityUpdate& update) {
  // One 16-byte record feeds two properties. Bytes 0 and 1 go out under kSwsecDiscovery and bytes
  // 2 to 15 under kSwsecDiscoveryV6, where the timeout thus starts at offset 2 and the two limits
  // at 6 and 10.
  uint8_t rec[16] = {c.arp_snooping_enabled(), c.dhcp_snooping_enabled(), c.nd_snooping_enabled(),
                     c.dhcpv6_snooping_enabled()};
  b::Le32(rec + 4, c.expiry_arp_nd_timeout());
  b::Le32(rec + 8, c.arp_bindings_limit());
  b::Le32(rec + 12, c.nd_bindings_limit());
  std::list<PortPropertyValue> properties;
  AddSwitchSecurityEnabled(properties);
  // Each group is sent only if every field in it was set. An incomplete group is left out, so that
  // defaults are not passed off as configured values.
  if (c.has_arp_snooping_enabled() && c.has_dhcp_snooping_enabled()) properties.emplace_back(kSwsecDiscovery, rec, 2);
  if (c.has_nd_snooping_enabled() && c.has_dhcpv6_snooping_enabled() && c.has_expiry_arp_nd_timeout() &&
      c.has_arp_bindings_limit() && c.has_nd_bindings_limit()) {
    properties.emplace_back(kSwsecDiscoveryV6, rec + 2, 14);
  }
  AddPortProperties(portId, std::move(properties), update);
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = OPERATION_UPDATE;
}

// For the profile callback, which has no update supplied by a caller to fill in: it creates one
// and sends it at once. The LSP handlers fill the update they are given instead.
void MarrowPropConvertor::SendIpDiscoveryUpdate(const std::string& portId, const v::IpDiscoveryConfigMsg& config) {
  MarrowEntityUpdate update;
  AddIpDiscoveryProperties(portId, config, update);
  kcpConvertor_.SendUpdate(update);
}

bool MarrowPropConvertor::HandleLSPIpDiscoveryUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                                     const std::string& value, MarrowEntityUpdate& update) {
  const std::string port = id.ToString();
  const std::string serialized = SerializeUuid(id.left, id.right);
  CFGAGENT_LOG(LEVEL_DEBUG, "IP discovery [%1]: op = %2 propType = %3", port, static_cast<unsigned>(op),
               static_cast<unsigned>(type));
  if (op == OPERATION_UPDATE) {
    v::LogSwitchPortConfigMsg lsp;
    lsp.ParsePartialFromString(value);
    v::IpDiscoveryConfigMsg effective;
    uint32_t source = 0;
    // Kind 1 means that the received configuration is taken as the port's own and only the profile
    // is looked up.
    if (!GetEffectiveIpDiscoveryConfig(serialized, 1, lsp.ip_discovery(), effective, source)) {
      effective = lsp.ip_discovery();
    }
    CFGAGENT_LOG(LEVEL_INFO, "Ipdiscovery [legacy update]: port %1 eff_profile (%2) %3", port,
                 IpDiscoverySourceName(source), effective.ShortDebugString());
    AddIpDiscoveryProperties(port, effective, update);
    return true;
  }
  // Once its own configuration is deleted, the port takes over the profile's settings, sent as an
  // update and not as a delete. If there is no profile, false is returned and the update stays
  // empty.
  if (op == OPERATION_DELETE) {
    v::IpDiscoveryConfigMsg profile;
    if (!QueryIpDiscoveryProfile(serialized, profile)) return false;
    AddIpDiscoveryProperties(port, profile, update);
    return true;
  }
  CFGAGENT_LOG(LEVEL_ERROR, "unsupported operation input").tag("errorCode:LCP00512");
  return false;
}

// Reacts to profile changes by sending the configuration that now applies to each affected port.
// The full-sync flag is merely logged; both kinds of batch are processed alike.
void MarrowPropConvertor::UPMLogicalSwitchPortCallback(const std::vector<ozn::upm::ProfileUpdate>& updates,
                                                       bool isFullSync) {
  CFGAGENT_LOG(LEVEL_DEBUG, "UPM logical switch port callback, isFullSync:%1", isFullSync);
  for (const ozn::upm::ProfileUpdate& u : updates) {
    // Each update takes the lock on its own, so a long batch does not hold
    // the converter's other callers off.
    Lock lock(GetGlobalMutex());
    // Tested for each update because the lock is released in between, so the table can disappear
    // halfway through a batch.
    if (!configTable_) return;  // stopped
    const std::string port = SerializedUuidToString(u.id);
    // Only the first profile in each list is considered.
    const bool oldHad = !u.old_profiles.empty() && u.old_profiles.front().has_ip_discovery_config();
    const bool newHas = !u.new_profiles.empty() && u.new_profiles.front().has_ip_discovery_config();
    // The profile has lost its IP discovery part, so the port's own configuration is sent, whether
    // or not it is marked as default. A port that has none gets no update here.
    if (oldHad && !newHas) {
      UuidMsg id;
      id.ParsePartialFromString(u.id);
      std::string value;
      if (configTable_->QueryDesiredProperty(id, LSP_IP_DISCOVERY, value)) {
        v::LogSwitchPortConfigMsg lsp;
        lsp.ParsePartialFromString(value);
        if (lsp.has_ip_discovery()) {
          CFGAGENT_LOG(LEVEL_INFO, "Ipdiscovery [upm update]: port %1 eff_profile (L2MP) %2", port,
                       lsp.ip_discovery().ShortDebugString());
          SendIpDiscoveryUpdate(port, lsp.ip_discovery());
        }
      }
    }
    if (newHas) {
      v::IpDiscoveryConfigMsg effective;
      uint32_t source = 0;
      // The new profile is passed in as kind 2 and weighed against the port's own configuration.
      // If that one is not marked as default, it is sent again with source 1; if the port has
      // none, nothing is sent.
      if (GetEffectiveIpDiscoveryConfig(u.id, 2, u.new_profiles.front().ip_discovery_config(), effective, source)) {
        CFGAGENT_LOG(LEVEL_INFO, "Ipdiscovery [upm update]: port %1 eff_profile (%2) %3", port,
                     IpDiscoverySourceName(source), effective.ShortDebugString());
        SendIpDiscoveryUpdate(port, effective);
      }
    }
  }
}

// Replaces the complete ignore list of a port. A delete is expressed as an update carrying an
// empty list, so both operations end in the same property and the same update operation.
bool MarrowPropConvertor::HandleLSPIgnoreBindingsUpdate(const Uuid& id, const Operation& op,
                                                        const PropertyType& type, const std::string& value,
                                                        MarrowEntityUpdate& update) {
  const std::string port = id.ToString();
  if (op != OPERATION_UPDATE && op != OPERATION_DELETE) {
    CFGAGENT_LOG(LEVEL_ERROR, "Invalid IpDiscovery ignore bindings update [%1]: op = %2, propType = %3", port,
                 static_cast<unsigned>(op), static_cast<unsigned>(type));
    return false;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery ignore bindings update [%1]: op = %2 propType = %3", port,
               op == OPERATION_UPDATE ? "UPDATE" : "DELETE", static_cast<unsigned>(type));
  v::LogSwitchPortConfigMsg lsp;
  lsp.ParsePartialFromString(value);
  // Reserves four bytes for the count, which is known only after the loop because unreadable
  // bindings are skipped.
  std::string list(4, '\0');
  uint32_t n = 0;
  if (op == OPERATION_UPDATE) {
    for (const v::LogSwitchPortAddressBindingMsg& binding : lsp.ignore_binding()) {
      uint8_t entry[SecurityValue::ENTRY_SIZE];
      if (!FillWhiteListEntry(entry, binding)) continue;
      list.append(reinterpret_cast<const char*>(entry), sizeof entry);
      ++n;
    }
  }
  // The pointer is fetched after the loop since appending may have moved the string's storage. Of
  // three bindings with one unreadable IPv6 address, two remain: the count is 2 and the value is 4
  // + 2 * ENTRY_SIZE bytes long. On delete it is just the four zero bytes.
  b::Le32(reinterpret_cast<uint8_t*>(list.data()), n);
  std::list<PortPropertyValue> properties;
  AddSwitchSecurityEnabled(properties);
  properties.emplace_back(kSwsecIgnoreList, list.data(), list.size());
  CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery ignore bindings update [%1]: Ignore List Size = %2", port, n);
  AddPortProperties(port, std::move(properties), update);
  update.targetKind = MarrowEntityUpdate::KIND_PORT;
  update.operation = OPERATION_UPDATE;
  return true;
}

}  // namespace CfgAgent
