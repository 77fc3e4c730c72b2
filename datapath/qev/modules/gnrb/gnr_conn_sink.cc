// A connection's sink port: while bridge LIFs use it, the router port takes
// the frames the switch finds no other port for and trunks every VLAN, so
// that frames of a bridged VLAN reach the bridge from the wire.
#include "gnr_int.h"
#include "hxk/gns.h"
#include "hxk/portset_class.h"

namespace {

constexpr const char* kExtraFilterProp = "com.talvor.vswitch.port.extraEthFRP";
constexpr const char* kVlanProp = "com.talvor.vswitch.port.vlan";
constexpr uint16_t kFirstVlan = 0, kLastVlan = 4094;

//  0       4        6                                198   200
//  | flags | groups | 32 group MACs of 6 bytes          | pad |
struct __attribute__((packed)) ExtraFilter {
  uint32_t flags;
  uint16_t groups;
  uint8_t groupMacs[HXK_ETH_MAX_EXACT_MULTICAST_ADDRS][6];
  uint16_t pad;
};
static_assert(sizeof(ExtraFilter) == 200);

//  0               2            6        8       10     12
//  | guest tagging | (4)        | ranges | first | last |
struct __attribute__((packed)) VlanPolicy {
  uint16_t guestTagging;
  uint8_t reserved[4];
  uint16_t ranges;
  uint16_t first;
  uint16_t last;
};
static_assert(sizeof(VlanPolicy) == 12);

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

}  // namespace

// The switch takes its own lock as the property store reaches it, so the
// portset is not held here.
HXK_ReturnStatus GnrConnectionSinkportSet(GnrConnection* conn, bool enable) {
  const char* verb = enable ? "Enabled" : "Disabled";
  ExtraFilter extra{};
  // The accept-multicast flag stays while multicast routing uses the port.
  const uint32_t allMulti = conn->mcastFrpRefs.load() != 0 ? HXK_ETH_FILTER_ALLMULTI : 0;
  extra.flags = enable ? HXK_ETH_FILTER_SINK | HXK_ETH_FILTER_ALLMULTI : allMulti;
  HXK_ReturnStatus st =
      hxk_GNSPortDataSet(conn->portId, kExtraFilterProp, &extra, sizeof extra, HXK_GNS_PROP_POLICY);
  if (st != HXK_OK)
    GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Failed to set sink port data portId[%d] status: %s", conn->switchName,
              conn->portId, conn->portId, St(st));
  else
    GNR_LOG(1, "CNXN:[C:%s,P:%u] %s Sink port", conn->switchName, conn->portId, verb);
  // Disabling leaves the port without a VLAN: the 8 bytes of an access
  // policy on VLAN 0.
  const VlanPolicy trunk{1, {}, 1, kFirstVlan, kLastVlan};
  const VlanPolicy none{};
  st = hxk_GNSPortDataSet(conn->portId, kVlanProp, enable ? &trunk : &none, enable ? sizeof trunk : 8,
                          HXK_GNS_PROP_POLICY);
  if (st != HXK_OK)
    GNR_LOGST(2, st, "CNXN:[C:%s,P:%u] Failed to set vlan portId[%d] status: %s", conn->switchName, conn->portId,
              conn->portId, St(st));
  else
    GNR_LOG(1, "CNXN:[C:%s,P:%u] %s vlan trunk port", conn->switchName, conn->portId, verb);
  return st;
}
