// Counter blocks of switches, networks, ports and hxknics, their resets,
// and the names the tools print them by.
#include <cstdlib>
#include <memory>

#include "gnl2_table.h"
#include "gnl2mgmt/gnl2_mgmt.h"
#include "ozn_gnl2_dev.h"

using namespace gnl2mgmt;

extern "C" {

const char* const GNL2_PortStats[2] = {"tx.total", "rx.total"};
const char* const GNL2_HxknicStats[6] = {"tx.total", "tx.drop.invalidState", "tx.drop.total",
                                         "rx.total", "rx.drop.loopback",     "rx.drop.total"};
const char* const GNL2_NetworkStats[42] = {
    "tx.total",           "tx.nonUnicast",      "tx.crossRouter",      "tx.drop.total",
    "rx.total",           "rx.mcastEncap",      "rx.crossRouter",      "rx.flushMac",
    "rx.drop.wrongDest",  "rx.drop.invalidEncap", "rx.drop.mcastNonDRUplink", "rx.drop.total",
    "mac.lookup.found",   "mac.lookup.flood",   "mac.lookup.full",     "mac.update.learn",
    "mac.update.skip",    "mac.update.extend",  "mac.update.full",     "mac.age",
    "mac.renew",          "mac.learn.skip",     "arp.lookup.found",    "arp.lookup.unknown",
    "arp.lookup.full",    "arp.lookup.wait",    "arp.lookup.timeout",  "arp.update.update",
    "arp.update.unkown",  "arp.update.notFound", "arp.age",            "arp.renew",
    "nd.lookup.found",    "nd.lookup.unknown",  "nd.lookup.full",      "nd.lookup.wait",
    "nd.lookup.timeout",  "nd.update.update",   "nd.update.unkown",    "nd.update.notFound",
    "nd.age",             "nd.renew"};
const char* const GNL2_SwitchStats[46] = {
    "tx.passThrough",       "tx.vxlanTotal",          "tx.clone",
    "tx.tso",               "tx.csum",                "tx.floodRateLimit",
    "tx.drop.invalidFrame", "tx.drop.guestTag",       "tx.drop.insertGuestVlan",
    "tx.drop.noResource",   "tx.drop.invalidState",   "rx.passThrough",
    "rx.vxlanTotal",        "rx.clone",               "rx.drop.invalidFrame",
    "rx.drop.removeGuestVlan", "rx.drop.notExist",    "rx.drop.noResource",
    "rx.drop.reassembly",   "rx.drop.reachedMaxFragsLimit", "rx.drop.invalidSourceIP",
    "rx.drop.invalidSourceMAC", "rx.drop.invalidDestIP", "forward.pass",
    "forward.reject",       "forward.rpf",            "arpProxy.reply.total",
    "arpProxy.reply.fail",  "arpProxy.request.total", "arpProxy.request.fail",
    "ndProxy.reply.total",  "ndProxy.reply.fail",     "ndProxy.request.total",
    "ndProxy.request.fail", "mcastProxy.tx.total",    "mcastProxy.tx.fail",
    "mcastProxy.rx.total",  "mcastProxy.rx.fail",     "bfd.tx.fwd.total",
    "bfd.tx.drop.total",    "bfd.rx.fwd.total",       "bfd.rx.drop.total",
    nullptr,                nullptr,                  nullptr,
    nullptr};

}  // extern "C"

namespace {

constexpr uint32_t CountersLen(uint32_t n) { return 8 + 8 * n; }  // kind, count, counters

int GetStats(uint32_t command, const Request& q, uint32_t counters, Gnl2Stats** out) {
  Buffer buf(nullptr, std::free);
  Reader r{};
  if (Ask(command, q, &buf, CountersLen(counters), &r) != 0) return -1;
  auto* s = static_cast<Gnl2Stats*>(std::calloc(1, sizeof(Gnl2Stats)));
  if (s == nullptr) return Fail(ENOMEM);
  if (ReadStats(r, s) != 0) {
    const int error = errno;
    GNL2HXK_ReleaseStats(s);
    return Fail(error);
  }
  *out = s;
  return 0;
}

Request PortRequest(const char* sw, uint32_t vni, const char* zvPortId) {
  Request q = SwitchRequest(sw);
  q.vni = vni;
  BoundedCopy(q.entry.portName, sizeof q.entry.portName, zvPortId);
  return q;
}

}  // namespace

extern "C" {

int GNL2HXK_GetSwitchStats(const char* sw, Gnl2Stats** out) {
  if (out) *out = nullptr;
  if (sw == nullptr || out == nullptr) return Fail(EINVAL);
  return GetStats(GNL2_IOC_GET_SWITCH_STATS, SwitchRequest(sw), 46, out);
}

int GNL2HXK_GetNetworkStats(const char* sw, uint32_t vni, Gnl2Stats** out) {
  if (out) *out = nullptr;
  if (sw == nullptr || !ValidVni(vni) || out == nullptr) return Fail(EINVAL);
  return GetStats(GNL2_IOC_GET_NETWORK_STATS, PortRequest(sw, vni, nullptr), 42, out);
}

int GNL2HXK_GetPortStats(const char* sw, uint32_t vni, const char* zvPortId, Gnl2Stats** out) {
  if (out) *out = nullptr;
  if (sw == nullptr || !ValidVni(vni) || zvPortId == nullptr || out == nullptr) return Fail(EINVAL);
  return GetStats(GNL2_IOC_GET_PORT_STATS, PortRequest(sw, vni, zvPortId), 2, out);
}

int GNL2HXK_GetHxknicStats(const char* sw, const char* hxknic, uint16_t endpointId, uint32_t ip, Gnl2Stats** out) {
  if (out) *out = nullptr;
  if (sw == nullptr || out == nullptr) return Fail(EINVAL);
  return GetStats(GNL2_IOC_GET_HXKNIC_STATS, HxknicRequest(sw, hxknic, endpointId, ip), 6, out);
}

int GNL2HXK_ResetSwitchStats(const char* sw) {
  if (sw == nullptr) return Fail(EINVAL);
  return SendRecord(GNL2_IOC_RESET_SWITCH_STATS, SwitchRequest(sw));
}

int GNL2HXK_ResetNetworkStats(const char* sw, uint32_t vni) {
  if (sw == nullptr || !ValidVni(vni)) return Fail(EINVAL);
  return SendRecord(GNL2_IOC_RESET_NETWORK_STATS, PortRequest(sw, vni, nullptr));
}

int GNL2HXK_ResetPortStats(const char* sw, uint32_t vni, const char* zvPortId) {
  if (sw == nullptr || !ValidVni(vni) || zvPortId == nullptr) return Fail(EINVAL);
  return SendRecord(GNL2_IOC_RESET_PORT_STATS, PortRequest(sw, vni, zvPortId));
}

int GNL2HXK_ResetHxknicStats(const char* sw, const char* hxknic, uint16_t endpointId, uint32_t ip) {
  if (sw == nullptr) return Fail(EINVAL);
  return SendRecord(GNL2_IOC_RESET_HXKNIC_STATS, HxknicRequest(sw, hxknic, endpointId, ip));
}

void GNL2HXK_ReleaseStats(Gnl2Stats* stats) {
  if (stats == nullptr) return;
  std::free(stats->counters);
  std::free(stats);
}

}  // extern "C"
