// Multicast snooping: the per-switch querier state, group entries and their
// source lists, the group events and the general queries, shared by the
// mode switch, the snooping world and the timer world.
#pragma once

#include <vector>

#include "vswitch_int.h"

constexpr uint32_t MCAST_MAX_GROUPS_PER_PORT = 256;
constexpr uint32_t VS_PORT_CLIENT_CONTAINER = 1000;

// Tagged general queries of other queriers: per VLAN ID, seen and when.
struct McastSmartQueryVlanGroup {
  hxk_VLANBitmap seen;
  uint64_t times[4096];
};

struct McastQuerier {
  uint32_t time;
  uint8_t seen;
};

// Lives in the VNI record's querier bytes.
struct McastVniQuerier {
  McastQuerier igmp, mld;
};
static_assert(sizeof(McastVniQuerier) <= sizeof(VSwitchVNIRecord::querier));
inline McastVniQuerier* McastVniQ(VSwitchVNIRecord* r) { return reinterpret_cast<McastVniQuerier*>(r->querier); }

struct McastSnoopState {
  hxk_WorldID timerWorldID;
  McastQuerier igmp, mld;
  McastSmartQueryVlanGroup* igmpSmart;
  McastSmartQueryVlanGroup* mldSmart;
  void* pendingName;  // the start request's argument, freed when it is cancelled
};

extern hxk_LogHandle mfLog;
extern hxk_Helper mfHelper;
extern uint16_t mfSrcIPListRcuCallID;
#define MF_LOG(u, ...) VSLogLine(mfLog, u, HXK_OK, __func__, __LINE__, __VA_ARGS__)
#define MF_LOG_AS(fn, u, ...) VSLogLine(mfLog, u, HXK_OK, fn, __LINE__, __VA_ARGS__)

// ---- group entries ----
VSwitchGroupEntry* McastGroupFind(VSwitchTable* t, const uint8_t* group, bool v6, uint32_t portID);
// Publishes a filled entry in its bucket and on the port's list.
void McastGroupPublish(VSwitch* vs, VSwitchTable* t, VSwitchPortData* port, VSwitchGroupEntry* g, bool v6);
// Takes every group entry of the port out of both tables.
void McastRemovePortGroups(VSwitch* vs, VSwitchPortData* port);
void McastFilterCheckForMaxGrp(VSwitch* vs, VSwitchPortData* port);
HXK_ReturnStatus McastFilter_AddContainerPortToAllMultiList(VSwitchPortData* port, VSwitch* vs);

// ---- source lists (16-byte slots; IPv4 sources use the first four) ----
uint8_t (*McastFilter_AllocAndCopySrcList(VSwitch* vs, const uint8_t* record, bool v6, uint32_t* count))[16];
// op 0 removes the record's sources, 1 merges them in, 2 replaces the list.
HXK_ReturnStatus McastFilter_UpdateSrcList(VSwitch* vs, VSwitchGroupEntry* g, const uint8_t* record, uint32_t op,
                                           bool exclude, bool* changed, bool v6);
// The list goes after a grace period; the entry is left without one.
void McastSrcListDrop(VSwitchGroupEntry* g);
void McastSrcListFree(uint8_t (*list)[16]);
uint32_t McastMaxSources(VSwitch* vs, bool v6);

// ---- events ----
// Group events posted on this thread while one lives are posted when it
// goes, which its owner arranges for after it has let the switch go: a
// handler of the event may acquire the switch, and the poster waits for its
// handlers.
class McastDeferredPosts {
 public:
  McastDeferredPosts();
  ~McastDeferredPosts();
  McastDeferredPosts(const McastDeferredPosts&) = delete;
  McastDeferredPosts& operator=(const McastDeferredPosts&) = delete;

  struct Post {
    uint32_t port;
    hxk_NetMulticastIPChangeEventData data;
    const char* fn;
    const char* fmt;
  };

 private:
  std::vector<Post> posts_;
  bool owner_ = false;
};
void McastFilterGroupEventPost(uint32_t portID, uint32_t type, const uint8_t* group, uint32_t vni, const char* fn);
void McastFilterGroupUpdateEventPost(uint32_t portID, const uint8_t* group, bool v6, uint32_t oldVni,
                                     uint32_t newVni);

// ---- queries ----
HXK_ReturnStatus Mcast_SendIGMPGeneralQueryWithDstMac(VSwitch* vs, uint16_t vlan, uint32_t vni, const uint8_t* dstMac);
HXK_ReturnStatus Mcast_SendIGMPGeneralQuery(VSwitch* vs, uint16_t vlan, uint32_t vni);
HXK_ReturnStatus Mcast_SendMLDGeneralQuery(VSwitch* vs, uint16_t vlan, uint32_t vni);
void Mcast_SendGeneralQuery(void* portID);

// ---- worlds ----
void McastFilterSnoopingWorldCB(void* name);
void McastFilterTimerWorldCB(void* name);
