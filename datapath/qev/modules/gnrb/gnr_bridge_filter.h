// The bridge's packet filter "ozn_bridgelearningfilter" on a hxknic port of
// a distributed switch: the switch instance it makes or joins, the IOChain
// elements on the port and on every uplink of the switch, and the saved
// state that moves the port's MACs with the filter. Map:
//   gnr_bridge_filter        registration, filter create and destroy,
//                            switch instances and their ports
//   gnr_bridge_filter_ioc    the elements and their insertion
//   gnr_bridge_filter_state  saved state and its RARP announcements
#pragma once

#include "gnr_bridge.h"
#include "hxk/pktfil.h"
#include "hxk/port.h"

constexpr const char* kBridgeFilterName = "ozn_bridgelearningfilter";
constexpr uint32_t kBridgeFilterVersion = 0x1010000;
constexpr uint32_t kBridgeFilterVlanParam = 0, kBridgeFilterVniParam = 1;
constexpr uint16_t kBridgeNoVlan = 4095;
constexpr uint32_t kBridgeMaxVni = 0xffffff;

// Port counters of the sink-port output (slots 15 and 16).
constexpr uint32_t kPortOutOtherPortDrops = 14, kPortOutVniZeroDrops = 15;

// One uplink of a switch instance's switch, with its two elements.
enum BridgeUplinkCounter : uint32_t {
  kUplinkOutPkts = 0, kUplinkOutMcast = 2, kUplinkOutBcast = 3, kUplinkInPkts = 4, kUplinkInMcast = 6,
  kUplinkInBcast = 7, kUplinkOutSinkSideDrops = 14, kUplinkOutVniZeroDrops = 15
};
struct BridgeUplink {
  ozn_ListLink link;
  char name[kBridgeSwitchNameLen];
  uint32_t portId;
  hxk_IOChainHandle in, out;
  GnrCounter counter[kPortCounters];
};

// Each element's own block: the switch it belongs to and its port.
struct BridgeIOCPriv {
  char portset[kBridgeSwitchNameLen];
  uint32_t portId;
};

// Frames whose switch has no bridge instance.
extern GnrCounter bridgeModuleStats;
// Saved states refused on restore.
extern GnrCounter bridgeSavedStateRefused;

HXK_ReturnStatus BridgeFilter_Register();
void BridgeFilter_Unregister();
// The framework's calls; the filter's record is its BridgePort.
HXK_ReturnStatus BridgeFilterCreateFilter(void* client, hxk_PktfilHandle filter, void** out, int restoreExpected);
HXK_ReturnStatus BridgeFilterDestroyFilter(void* port);
HXK_ReturnStatus BridgeFilterGetSavedStateLen(void* port, uint32_t* len);
HXK_ReturnStatus BridgeFilterSaveState(void* port, void* buf, uint32_t* len);
HXK_ReturnStatus BridgeFilterRestoreState(void* port, const void* buf, uint32_t len);
HXK_ReturnStatus BridgeFilterSendRARP(hxk_PortID port, const uint8_t mac[6], uint16_t vlan);

// Switch instances, named by their portset, and their ports.
HXK_ReturnStatus BridgeCreateInstance(hxk_Portset* ps, BridgeInstance** out);
// HXK_BUSY while the instance has networks.
HXK_ReturnStatus BridgeDestroyInstance(BridgeInstance* inst);
HXK_ReturnStatus BridgeCreatePort(const char* portset, uint32_t portId, uint16_t vlan, uint32_t vni,
                                  uint32_t origin);
// An emptied network goes, and an instance without networks with it.
HXK_ReturnStatus BridgeDestroyPort(const char* portset, uint32_t portId);
// Referenced.
BridgePort* BridgeGetPortFromInstanceByPortID(BridgeInstance* inst, uint32_t portId);
// Under the instance lock.
BridgeUplink* BridgeGetUplink(BridgeInstance* inst, uint32_t portId);

HXK_ReturnStatus BridgeIOChainSinkPortInsert(BridgePort* port, const char* portset, uint32_t portId);
HXK_ReturnStatus BridgeIOChainSinkPortRemove(BridgePort* port);
HXK_ReturnStatus BridgeIOChainUplinkInsert(BridgeInstance* inst, const char* portset, uint32_t portId);
HXK_ReturnStatus BridgeIOChainUplinkRemove(BridgeInstance* inst, uint32_t portId);
HXK_ReturnStatus BridgeIOChainAllUplinksInsert(hxk_Portset* ps, BridgeInstance* inst);
HXK_ReturnStatus BridgeIOChainAllUplinksRemove(BridgeInstance* inst);
// Uplink events (gnr_bridge_uplink): the router's uplink handling hears
// each one, and a switch instance follows its switch's uplinks.
void BridgeUplinkEventCB(const char* uplinkName, uint32_t platformEvent, void* data);
HXK_ReturnStatus BridgeUplinkEventRegister();
void BridgeUplinkEventUnregister();
HXK_ReturnStatus BridgeIOChainRanksCreate();
void BridgeIOChainRanksDestroy();

// Saved state, host byte order:
//   0            8        12                      12+32n    16+32n
//   +------------+--------+-----------------------+---------+
//   | magic u64  | count  | count x record (32)   | unused  |
//   +------------+--------+-----------------------+---------+
// record:
//   0     6      8         11     12              32
//   +-----+------+---------+------+---------------+
//   | MAC | VLAN | VNI u24 | flags| unused        |
//   +-----+------+---------+------+---------------+
constexpr uint64_t kBridgeSavedStateMagic = 0xB81D6EF11738ABCDull;
constexpr uint32_t kBridgeSavedStateFixed = 16;
struct [[gnu::packed]] BridgeSavedStateHdr {
  uint64_t magic;
  uint32_t count;
};
static_assert(sizeof(BridgeSavedStateHdr) == 12);
struct [[gnu::packed]] BridgeSavedRecord {
  uint8_t mac[6];
  uint16_t vlan;
  uint8_t vni[3];  // low byte first
  uint8_t flags;
  uint8_t unused[20];
};
static_assert(sizeof(BridgeSavedRecord) == 32);

// The port's entries of its network table (gnr_bridge_fdb).
void BridgeRemoveFdbEntriesByPort(BridgePort* port);
uint32_t BridgeCountFdbMacsByPort(BridgePort* port);
// HXK_LIMIT_EXCEEDED when the port has more than max.
HXK_ReturnStatus BridgeGetFdbMacsByPort(BridgePort* port, BridgeSavedRecord* out, uint32_t max, uint32_t* count);
// A network table's entry by its key; the caller holds the table lock.
BridgeFdbEntry* BridgeLookupFdbEntry(BridgeFdbTable* t, const uint8_t mac[6], uint16_t vlan, uint32_t vni);
