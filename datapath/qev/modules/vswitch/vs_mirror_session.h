// Mirror sessions as the switch keeps them: objects parsed from a checked
// session table, the diff of a new table against the running sessions, and
// the portset's registry (session list, entity hash table, RSPAN
// destination entries).
//
// Ownership: a session owns its entities, rules and prefixes. The registry
// owns the sessions it took over and shares one among every port and table
// naming an equal session (refCount). Everything runs in the property-update
// context; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vs_mirror.h"

namespace ozn::vswitch::mirror {

constexpr uint32_t kMaxAliases = 32;  // teaming takes at most this many uplinks

// The first 52 bytes are the hash key: type and value exactly as in a table.
struct MirrorEntity {
  uint32_t type = 0;
  uint8_t value[48] = {};
  uint32_t portNumber = 0;  // port a ZVPort destination is attached to, 0 when none
};

struct MirrorFilterRule {
  uint16_t protocol = 0;
  PortRange srcPorts{}, dstPorts{};
  uint32_t action = 0;
  bool has_protocol = false, has_srcports = false, has_dstports = false;
  std::vector<IpPrefixRec> src, dst;
};

// Copied and compared as one unit; value-initialised so padding is zero.
struct SessionConfig {
  uint32_t wildIn, wildOut, flags;
  uint16_t encapVlan;
  uint32_t snapLen, samplingRate, greKey, uplinkFilter;
  uint8_t stack;
  uint32_t encapType;
  uint16_t erspanID;
  uint8_t erspanCOS, erspanGra;
};

struct MirrorSession {
  char sid[33] = {};
  char dname[82] = {};
  uint32_t type = 0;
  SessionConfig cfg{};
  uint32_t refCount = 0;
  std::vector<std::unique_ptr<MirrorEntity>> roles[3];  // destination, sourceIn, sourceOut
  std::vector<MirrorEntity*> active;                    // destinations copies go to now
  std::vector<MirrorFilterRule> rules;
};
using SessionPtr = std::unique_ptr<MirrorSession>;

// What parsing and the registry need of the switch beyond the table check.
struct SessionEnv : CheckEnv {
  // The device name (32 bytes) of the team uplink whose port alias is
  // `alias`; HXK_NOT_FOUND when no uplink has it.
  virtual HXK_ReturnStatus TeamUplinkByAlias(const char* alias, char* device) = 0;
  // Uplink by device name, its port number, released.
  virtual HXK_ReturnStatus PnicToPortId(const char* device, uint32_t* port) = 0;
  virtual HXK_ReturnStatus PortZVPortID(uint32_t port, uint8_t* id) = 0;
  virtual bool ZVPortEnabled(const uint8_t* id) = 0;
  // True when a logical-switch teaming policy uses one of the uplinks;
  // `policy` (137 bytes) names it and `lspDefault` says whether it is the
  // default policy of logical-switch ports.
  virtual bool UplinkUsedInLSPolicies(const char (*aliases)[kNameLen81], uint32_t n, char* policy,
                                      bool* lspDefault) = 0;
  virtual HXK_ReturnStatus RemoveUplinkFromNonLSPDefPolicy(const char (*aliases)[kNameLen81], uint32_t n) = 0;
  virtual HXK_ReturnStatus AddUplinkToNonLSPDefPolicy(const char (*aliases)[kNameLen81], uint32_t n) = 0;
  virtual void PostTeamingConflict(const char* dname, const char* policy, uint32_t failCode) = 0;
  // Walks the active distributed-switch ports, enabling each for the
  // registry's sessions.
  virtual HXK_ReturnStatus EnableActivePorts() = 0;
  // False to make the next allocation fail (tests); true in the module.
  virtual bool AllocOk() { return true; }
};

// ---- parsing and diff ----
// HXK_OK with `out` the session, or none for a type 2 session refused by
// teaming. `table` was accepted by SessionTableSanityCheck.
HXK_ReturnStatus SessionTableSessionGet(SessionEnv& env, const uint8_t* table, uint32_t index, SessionPtr* out);
// 0 when equal, 1 otherwise.
int EntityCompare(const MirrorEntity* a, const MirrorEntity* b);
int SessionCompare(const MirrorSession* a, const MirrorSession* b);
// `remove` gets the running sessions the table drops (not owned), `add`
// the new ones (owned). On failure both come back empty.
HXK_ReturnStatus SessionTableDiffGet(SessionEnv& env, const std::vector<MirrorSession*>& current,
                                     const uint8_t* table, std::vector<SessionPtr>* add,
                                     std::vector<MirrorSession*>* remove);
// Mirror_DoFilter over a session's own rules: true to mirror the frame.
bool FilterDecide(const FrameKeys& k, const std::vector<MirrorFilterRule>& rules);
// The fields of `rules` that FilterDecide reads, as bytes: equal keys, equal
// decisions for every frame.
std::string FilterRulesKey(const std::vector<MirrorFilterRule>& rules);
// The key of `rules`, one object for every caller with an equal key while
// any of them holds it: equal keys are told apart by the pointer alone.
std::shared_ptr<const std::string> SharedRulesKey(const std::vector<MirrorFilterRule>& rules);
// "%s(...)" led by the entity type name, for log lines.
void EntityToString(const MirrorEntity& e, char* buf, size_t len);

// ---- registry ----
struct EHTElem {
  MirrorEntity ent;
  void* attachedPort = nullptr;
  std::vector<MirrorSession*> roles[3];
  EHTElem* next = nullptr;
};

class EntityHashTable {
 public:
  // HXK_BAD_PARAM unless `buckets` is a non-zero power of two.
  static HXK_ReturnStatus Create(uint32_t buckets, std::unique_ptr<EntityHashTable>* out);
  ~EntityHashTable();
  EHTElem* Find(const MirrorEntity& e) const;
  // Null when memory runs out.
  EHTElem* FindOrCreate(SessionEnv& env, const MirrorEntity& e, bool* created);
  void Unhash(EHTElem* el);
  uint32_t Count() const { return count_; }

 private:
  explicit EntityHashTable(uint32_t buckets) : heads_(buckets, nullptr), mask_(buckets - 1) {}
  uint32_t Bucket(const MirrorEntity& e) const;
  std::vector<EHTElem*> heads_;
  uint32_t mask_;
  uint32_t count_ = 0;
};

struct RspanDstSession {
  uint16_t vlan = 0;
  char sid[33] = {};
  char dname[82] = {};
  SessionConfig cfg{};
  uint32_t type = 0;
  std::vector<MirrorFilterRule> rules;
  MirrorEntity dst;
  const MirrorSession* owner = nullptr;  // the add that made it
  // mirrorPktCnt, mirrorPktFailCnt, mirroredPkts, discardedPkts, failedPkts:
  // what a type 3 session's statistics report, kept on its first entry.
  uint64_t stats[5] = {};
};

struct Registry {
  std::vector<MirrorSession*> sessions;  // owned
  std::unique_ptr<EntityHashTable> eht;
  uint32_t vlanSrcCount = 0;
  std::vector<RspanDstSession> rspanDstList;  // ascending VLAN
  ~Registry();
};

constexpr uint32_t kEHTBuckets = 1024;
// HXK_OK: `s` is the registry's, or `*existing` is the equal running
// session counted once more and `s` stays the caller's. On failure the
// registry is as before and `s` stays the caller's.
HXK_ReturnStatus SessionAdd(SessionEnv& env, Registry& r, SessionPtr& s, MirrorSession** existing);
// Drops one reference of the running session equal to `s`.
void SessionRemove(SessionEnv& env, Registry& r, const MirrorSession& s);
void EHTHashOut(EntityHashTable& t, const MirrorEntity& e, const MirrorSession* s, Role role);
// The distinct aliases of the destination uplinks of reserving sessions
// (type 2, flags 0x01|0x02), at most kMaxAliases.
uint8_t GetDisallowedIO(SessionEnv& env, const Registry& r, char (*list)[kNameLen81]);


// ---- copies of frames arriving with a remote-mirroring source VLAN ----
// For one run of frames with one VLAN: one light session per sid among the
// entries of that VLAN, with the destinations of all its entries.
struct RspanTempSession {
  const RspanDstSession* image;  // the first entry of its sid
  std::vector<MirrorEntity> dsts;
  uint64_t stats[5] = {};
};
std::vector<RspanTempSession> RspanDstSessionsFind(const std::vector<RspanDstSession>& list, uint16_t vlan);
// Serves one run: `clones` are the run's frames cloned, released after it.
using RspanServe = void (*)(void* ctx, uint16_t vlan, std::vector<RspanTempSession>& temps, hxk_PktList* clones);
// Splits `batch` into runs of one VLAN ID (frames of VLAN 0 neither start
// nor end one) and serves every run whose VLAN has entries, then adds each
// temporary session's counters to the first entry of its sid. `batch` is
// left as it was; a frame that cannot be cloned is passed over.
void RspanDstDispatch(std::vector<RspanDstSession>& list, hxk_PktList* batch, RspanServe serve, void* ctx,
                      void (*log)(const char* line));
}  // namespace ozn::vswitch::mirror
