// State and helpers shared by the live-upgrade module's files.
#pragma once

#include <atomic>
#include <mutex>

#include "hxk/hxk.h"
#include "hxk/port.h"
#include "rtm_client.h"

// Module parameter: the build being replaced (all ones: not given).
extern unsigned int fromBuild;

namespace ozn::rtm {

constexpr uint32_t kMaxClients = 16;
constexpr uint32_t kMaxInstances = 16384;
constexpr uint32_t kBuckets = 16384;
constexpr uint32_t kMaxPortsets = 128;
constexpr uint32_t kPortsetNameLen = 128;
constexpr uint32_t kUuidLen = 133;
constexpr uint32_t kBlockReason = 0x2000;
constexpr uint32_t kBuildNumber = 15945993;  // the build this module belongs to
constexpr uint32_t kFromBuildUnset = 0xffffffffu;
constexpr const char* kUnblockEvent = "com.talvor.ozn.kcp.port.unblock";
constexpr uint32_t kEventUnblock = 1, kEventEnable = 2, kEventCommand = 3;

enum RegKind : uint32_t { kFrom = 1, kTo = 2 };

struct ClientEntry {
  char name[RTM_CLIENT_NAME_LEN];  // first, so a handle prints as its name
  uint32_t moduleID;
  uint8_t active;
  uint64_t cookie;
  RTM_ClientOps ops;
  uint32_t kind;
};

struct HashNode {
  HashNode* next;
  const uint8_t* key;
};

struct HashTable {
  uint32_t keyLen;
  uint64_t total;
  struct Bucket {
    HashNode* head;
    uint32_t count;
  } buckets[kBuckets];
};

// One per (vNIC port, from client) in reload mode.
struct ClientInstance {
  HashNode link;
  uint8_t saved;
  ClientEntry* to;
  ClientEntry* from;
  uint32_t len;
  void* buf;
  hxk_HeapID heap;
  uint32_t portID;
  char uuid[kUuidLen];
  uint32_t vnic;
  uint32_t required;
};

struct PortClientNode {
  PortClientNode* next;
  uint8_t saved;
  ClientEntry* to;
  ClientEntry* from;
  uint32_t len;
  void* buf;
  hxk_HeapID heap;
};

// One per port with dual-load clients.
struct PortEntry {
  HashNode link;
  uint32_t portID;
  PortClientNode* clients;
};

// Module state.
extern hxk_ModuleID gModuleID;
extern hxk_HeapID gHeap[3];
extern hxk_LogHandle gLog;
extern hxk_TimerQueue gTimerQueue;
extern hxk_Spinlock gClientLock;
extern uint32_t gToBuild;

extern char gPortsets[kMaxPortsets][kPortsetNameLen];
extern uint32_t gNumPortsets;
extern uint32_t gStartOutageTime;
extern uint32_t gMaxAllowedOutageTime;

extern ClientEntry gFromClients[kMaxClients];
extern ClientEntry gToClients[kMaxClients];
extern uint32_t gNumFromClients, gNumToClients;
extern HashTable* gHashMap;         // portset phase table
extern HashTable* gPerPortHashMap;  // port phase table
extern uint32_t gNumInstances;
extern uint32_t gCurrRegType;
extern int gOZNTRegistered, gOZNVRegistered, gClientsUnregistered;
extern std::atomic<int> gAlreadyCalled;
// Serialises every walk and change of the state tables: the commands, the
// restore events and the clear-down may run at once on different threads.
// Never held across an event post (handlers run on another thread).
extern std::mutex gStateMu;

void Log(int level, bool failure, HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...)
    HXK_PRINTF(6, 7);

void* AllocFromHeap(hxk_HeapID heap, uint64_t size);  // zeroed
void Free(hxk_HeapID heap, void* p);
HXK_ReturnStatus ScheduleTimer(hxk_TimerCallback cb, void* data, int64_t us, bool periodic, hxk_Timer* out);
uint32_t NowSeconds();

// Runs a client callback under the client's module identity.
struct Call {
  Call(uint32_t module, const void* fn) { hxk_ModulePushId(module, fn, nullptr); }
  ~Call() { hxk_ModulePopId(); }
};

// Registry and tables.
HXK_ReturnStatus Reg(int8_t flavour, uint32_t type);
HXK_ReturnStatus Unreg(int8_t flavour);
HXK_ReturnStatus ClientRegister(uint32_t moduleID, const char* name, const RTM_ClientOps* ops, void** handle);
HXK_ReturnStatus ClientUnregister(void* handle);
void* GetClientName(void* portHandle);
void ClientClear(int dualLoad);
// Unregisters the clients of every registration still outstanding, also
// after the once-only clear-down.
void UnregAll();
void FreeTables();
HXK_ReturnStatus HashEmpty(int dualLoad, HashTable* table);
ClientInstance* FindMatchingInstance(const char* uuid, uint32_t vnic, const ClientEntry* client);
ClientInstance* CheckPortInHash(const char* uuid, uint32_t vnic);
void DeleteEntry(ClientInstance* inst);
void* ClientStateAlloc(uint32_t len, hxk_HeapID* heap);
HXK_ReturnStatus PortVmInfo(hxk_PortID port, char* uuid, uint32_t* vnic);
HXK_ReturnStatus PortClientType(hxk_PortID port, uint32_t* type);
HXK_ReturnStatus ForAllPorts(hxk_Portset* ps, hxk_PortsetForAllPortsCB cb, void* data);

PortEntry* FindPortEntry(HashTable* t, uint32_t port);
void RemovePortFromMapV1(HashTable* t, uint32_t port);
HXK_ReturnStatus ClientRegAllPS(const char* portset);
HXK_ReturnStatus GetToClient(const char* name, uint32_t* index);

// Dual-load hand-over.
HXK_ReturnStatus PreDualLoad();
HXK_ReturnStatus GlobalConfigSaveRestore();
HXK_ReturnStatus PortsetUpgrade(const char* portset);
void UpgradePort(uint32_t port, uint8_t container);
HXK_ReturnStatus GetRestoreStateV1(const char* name, uint32_t port);
HXK_ReturnStatus StateRestoreComplete();

// Reload-mode save and restore.
HXK_ReturnStatus Save(int8_t flavour);
HXK_ReturnStatus Restore(int8_t flavour);
void StateCollectionComplete();
HXK_ReturnStatus RestorePort(hxk_PortID port, uint32_t events);
HXK_ReturnStatus Subscribe();
void Unsubscribe();
HXK_ReturnStatus BlockPortsets(const char (*names)[kPortsetNameLen], uint32_t n);

}  // namespace ozn::rtm

#define RTM_LOG(level, ...) ::ozn::rtm::Log(level, false, 0, __func__, __LINE__, __VA_ARGS__)
// `fmt` ends in "%s": the status text goes there.
#define RTM_ERR(st, fmt, ...) \
  ::ozn::rtm::Log(1, true, st, __func__, __LINE__, fmt, ##__VA_ARGS__, hxk_StatusToString(st))
