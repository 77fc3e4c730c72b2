// A network's forwarding tables: MAC, ARP and ND entries, the port IP
// bindings, a manual ND entry and the table resets.
#include <cstdio>

#include "gnl2_table.h"
#include "ozn_gnl2_dev.h"

using namespace gnl2mgmt;

namespace {

constexpr TableKind kBridge{GNL2_IOC_GET_BRIDGE_TABLE, GNL2HXK_MAC_ENTRY_LEN, 8192};
constexpr TableKind kArp{GNL2_IOC_GET_ARP_TABLE, GNL2HXK_ARP_ENTRY_LEN, 8192};
constexpr TableKind kNd{GNL2_IOC_GET_ND_TABLE, GNL2HXK_ND_ENTRY_LEN, 8192};
constexpr TableKind kIp{GNL2_IOC_GET_IP_TABLE, GNL2HXK_IP_ENTRY_LEN, 16384};
constexpr TableKind kIpv6{GNL2_IOC_GET_IPV6_TABLE, GNL2HXK_IPV6_ENTRY_LEN, 32768};

Request NetworkRequest(const char* sw, uint32_t vni) {
  Request q = SwitchRequest(sw);
  q.vni = vni;
  return q;
}

// The per-network tables want a switch and a VNI in range.
int NetworkTable(const TableKind& kind, const char* sw, uint32_t vni, GnrhxkList** out, bool checkVni = true) {
  if (out == nullptr) return Fail(EINVAL);
  *out = nullptr;
  if (sw == nullptr || (checkVni && !ValidVni(vni))) return GNL2HXK_BAD_PARAM;
  return GetTable(kind, NetworkRequest(sw, vni), out);
}

int ResetTable(uint32_t command, const char* sw, uint32_t vni) {
  if (sw == nullptr || !ValidVni(vni)) return Fail(EINVAL);
  return SendRecord(command, NetworkRequest(sw, vni));
}

}  // namespace

extern "C" {

int GNL2HXK_GetBridgeTable(const char* sw, uint32_t vni, GnrhxkList** out) { return NetworkTable(kBridge, sw, vni, out); }
int GNL2HXK_GetARPTable(const char* sw, uint32_t vni, GnrhxkList** out) { return NetworkTable(kArp, sw, vni, out); }
int GNL2HXK_GetNDTable(const char* sw, uint32_t vni, GnrhxkList** out) { return NetworkTable(kNd, sw, vni, out); }
// 0 asks for the bindings of every network.
int GNL2HXK_GetIPTable(const char* sw, uint32_t vni, GnrhxkList** out) {
  return NetworkTable(kIp, sw, vni, out, false);
}
int GNL2HXK_GetIPv6Table(const char* sw, uint32_t vni, GnrhxkList** out) {
  return NetworkTable(kIpv6, sw, vni, out, false);
}

int GNL2HXK_AddNDEntry(const char* sw, uint32_t vni, const uint8_t ip6[16], const uint8_t mac[6]) {
  if (sw == nullptr || !ValidVni(vni)) return GNL2HXK_BAD_PARAM;
  if (ip6 == nullptr || mac == nullptr) return Fail(EINVAL);
  const uint8_t* a = ip6;
  std::printf("ND entry added for-\n");
  std::printf("IPv6 addr- %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x\n", a[0], a[1], a[2],
              a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
  std::printf("ND mac addr- %02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  Request q = NetworkRequest(sw, vni);
  std::memcpy(q.entry.nd.ip6, ip6, sizeof q.entry.nd.ip6);
  std::memcpy(q.entry.nd.mac, mac, sizeof q.entry.nd.mac);
  return SendRecord(GNL2_IOC_ADD_ND_ENTRY, q);
}

int GNL2HXK_SwitchResetBridgeTable(const char* sw, uint32_t vni) {
  return ResetTable(GNL2_IOC_RESET_BRIDGE_TABLE, sw, vni);
}
int GNL2HXK_SwitchResetARPTable(const char* sw, uint32_t vni) { return ResetTable(GNL2_IOC_RESET_ARP_TABLE, sw, vni); }
int GNL2HXK_SwitchResetNDTable(const char* sw, uint32_t vni) { return ResetTable(GNL2_IOC_RESET_ND_TABLE, sw, vni); }

void GNL2HXK_ReleaseBridgeTable(GnrhxkList* table) { ReleaseTable(table); }
void GNL2HXK_ReleaseARPTable(GnrhxkList* table) { ReleaseTable(table); }
void GNL2HXK_ReleaseNDTable(GnrhxkList* table) { ReleaseTable(table); }
void GNL2HXK_ReleaseIPTable(GnrhxkList* table) { ReleaseTable(table); }
void GNL2HXK_ReleaseIPv6Table(GnrhxkList* table) { ReleaseTable(table); }

}  // extern "C"
