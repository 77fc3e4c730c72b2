// Live upgrade: the saved global configuration one build writes and the
// next one reads back, the client operations the runtime-state module
// drives, and the table that finds the new build's LIFs by name.
#pragma once

#include "gnr_int.h"
#include "rtm_client.h"

// The saved configuration: a version word, then sections of
// {u32 type, u32 length} and their data, little-endian as the host writes.
constexpr uint32_t kRtmFormatVersion = 1;
constexpr uint32_t kRtmSectionConnections = 1, kRtmSectionLcpConfig = 2, kRtmSectionNeighbours = 3,
                   kRtmSectionMcast = 4;
constexpr uint32_t kRtmTeamRecordLen = 2615;
constexpr uint32_t kRtmIpModeV4 = 1, kRtmIpModeV6 = 3;
// Restored neighbours are marked as such and held as static ones.
constexpr uint32_t kRtmRestoredFlags = 0xA000;

struct __attribute__((packed)) GnrRtmSectionHdr {
  uint32_t type;
  uint32_t len;
};

// A connection's teaming as the record keeps it: the description without
// the switch identity, which the port description carries.
struct __attribute__((packed)) GnrRtmTeamRecord {
  uint32_t policy;
  uint32_t numUplinks, numConfigured;
  char uplink[kTeamMaxUplinks][kTeamUplinkNameLen];
  uint8_t reserved[11];
};
static_assert(sizeof(GnrRtmTeamRecord) == kRtmTeamRecordLen);

//  0      68 port description | 68 port ID | 72 teaming (2615)
//  2687 6 MAC | 2693 2 attribute
struct __attribute__((packed)) GnrRtmConnRecord {
  GnrPortDesc desc;
  uint32_t portId;
  GnrRtmTeamRecord team;
  uint8_t mac[6];
  uint16_t attr;
};
static_assert(sizeof(GnrRtmConnRecord) == 2695);

// Section 3: per LIF {name, count} and count neighbour records.
struct __attribute__((packed)) GnrRtmLifHdr {
  char name[GNR_NAME_LEN];
  uint32_t count;
};
static_assert(sizeof(GnrRtmLifHdr) == 68);

//  0 4 source port | 4 16 address | 20 6 MAC | 26 4 IP mode | 30 2 flags
//  32 1 state
struct __attribute__((packed)) GnrRtmNeighRecord {
  uint32_t port;
  uint8_t addr[16];
  uint8_t mac[6];
  uint32_t ipMode;
  uint16_t flags;
  uint8_t state;
};
static_assert(sizeof(GnrRtmNeighRecord) == 33);

// Section 4: {group, count} and count LIF names.
struct __attribute__((packed)) GnrRtmMcastHdr {
  uint32_t group;
  uint32_t count;
};

// Module parameter of the new build, and the old build's mark that its
// switch ports are being handed over.
extern int isLiveUpgrade;
extern bool isLiveUpgradeFromMod;

// The registration event and the client operations (gnr_rtm.cc).
HXK_ReturnStatus GnrRtmRegUnregEventCB(const RTMEventOps* ev);
HXK_ReturnStatus GnrRtmPreDualLoad(void* client);
HXK_ReturnStatus GnrRtmPSRuntimeSave(void* client, const char* portset, void** buf, uint32_t* len, uint64_t*);
HXK_ReturnStatus GnrRtmPSRuntimeRestore(void* client, const char* portset, const void* buf, uint32_t len);
HXK_ReturnStatus GnrRtmPSRuntimeComplete(void* client, const char* portset, uint32_t status, uint64_t*);

// The saved-state buffer (gnr_rtm_save.cc).
HXK_ReturnStatus GnrRtmGlobalConfigSave(void* client, void** buf, uint32_t* len, uint64_t*);
HXK_ReturnStatus GnrRtmGlobalConfigComplete(void* client, uint32_t status, uint64_t*);

// Reading it back (gnr_rtm_restore.cc). The check walks every section and
// record against the bytes left; a buffer it refuses restores nothing.
HXK_ReturnStatus GnrRtmCheckConfig(const uint8_t* buf, uint32_t len);
HXK_ReturnStatus GnrRtmGlobalConfigRestore(void* client, const void* buf, uint32_t len);
HXK_ReturnStatus GnrRtmConnectVdrPort(const char* portset, const char* switchId);
HXK_ReturnStatus GnrGlobalConfigRestoreTimedBarrier();
// The barrier's rounds and their wait, which tests shorten.
extern uint32_t gnrRtmBarrierRounds, gnrRtmBarrierWaitUs;

// The LIF table of the new build (gnr_rtm_lifhash.cc). It holds a LIF
// reference per entry, so a LIF deleted during the upgrade is never read
// freed; its users hold the router's configuration locks.
HXK_ReturnStatus GnrRtmCreateLifHash();
void GnrRtmFreeLifHash();
HXK_ReturnStatus GnrRtmAddLifToHash(GnrLif* lif);
void GnrRtmRemoveLifFromHash(GnrLif* lif);
void GnrRtmRemoveAllLifsFromHash();
GnrLif* GnrRtmGetRefdLifFromHash(const char* name);
// The LIF of that name from the table, else from every instance, with a
// reference; null when neither has it.
GnrLif* GnrRtmFindRefdLif(const char* name);
