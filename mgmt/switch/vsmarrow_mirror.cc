// Mirror session tables, a port's or the uplinks': read, cleared, sessions
// appended and removed, each edit a read and a write of the whole table.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vsmarrow_store.h"

using namespace switchmgmt;

namespace {

constexpr char kPortSessions[] = "com.talvor.vswitch.port.mirrorSessions";
constexpr char kUplinkSessions[] = "com.talvor.vswitch.uplinkMirrorSessions";
constexpr uint32_t kHeaderLen = 20;
constexpr uint32_t kSessionLen = 232;
constexpr uint32_t kEntityLen = 52;
constexpr uint32_t kSidLen = 32;
static_assert(sizeof(ZVMirrorSessionTable) == kHeaderLen && sizeof(ZVMirrorSession) == kSessionLen &&
              sizeof(ZVMirrorEntity) == kEntityLen);

struct Where {
  Level level;
  const char* port;
  const char* key;
};
Where TableOf(const char* portId) {
  if (portId != nullptr && *portId != '\0') return {Level::kPort, portId, kPortSessions};
  return {Level::kHost, nullptr, kUplinkSessions};
}

// A table's parts, checked against the bytes that hold it.
struct Table {
  std::vector<ZVMirrorSession> sessions;
  std::vector<uint8_t> entities;  // numEntities records
  std::vector<uint8_t> tail;      // what follows them (filter rules and addresses), kept as it is
  ZVMirrorSessionTable head{};    // its sessions are the ones above
};

uint64_t BodyLen(uint64_t sessions, uint64_t entities) { return kHeaderLen + sessions * kSessionLen + entities * kEntityLen; }

bool Parse(const uint8_t* p, uint32_t len, Table* t) {
  if (len < kHeaderLen) return false;
  std::memcpy(&t->head, p, kHeaderLen);
  const uint64_t body = BodyLen(t->head.numSessions, t->head.numEntities);
  if (body > len) return false;
  t->sessions.resize(t->head.numSessions);
  if (!t->sessions.empty()) std::memcpy(t->sessions.data(), p + kHeaderLen, t->sessions.size() * kSessionLen);
  const uint8_t* ents = p + kHeaderLen + uint64_t(t->head.numSessions) * kSessionLen;
  t->entities.assign(ents, ents + uint64_t(t->head.numEntities) * kEntityLen);
  t->tail.assign(p + body, p + len);
  return true;
}

// Sized once and filled in place: GCC 12 at -O3 takes inserts after the
// header for writes past it.
std::vector<uint8_t> Bytes(const Table& t) {
  const size_t sessions = t.sessions.size() * kSessionLen;
  std::vector<uint8_t> out(kHeaderLen + sessions + t.entities.size() + t.tail.size());
  uint8_t* at = out.data();
  std::memcpy(at, &t.head, kHeaderLen);
  at += kHeaderLen;
  if (sessions != 0) std::memcpy(at, t.sessions.data(), sessions);
  at += sessions;
  at = std::copy(t.entities.begin(), t.entities.end(), at);
  std::copy(t.tail.begin(), t.tail.end(), at);
  return out;
}

uint64_t EntityCount(const ZVMirrorSession& s) {
  return uint64_t(s.numDstEntities) + s.numSrcInEntities + s.numSrcOutEntities;
}

// Every session's entities lie in the table and together they are all of them.
bool EntitiesAgree(const ZVMirrorSessionTable& add) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < add.numSessions; ++i) {
    ZVMirrorSession s;
    std::memcpy(&s, add.sessions + uint64_t(i) * kSessionLen, kSessionLen);
    if (add.numEntities < EntityCount(s) + s.startIdx) return false;
    sum += EntityCount(s);
  }
  return sum == add.numEntities;
}

HXK_ReturnStatus ReadTable(const SwitchId& sw, const Where& w, Table* t) {
  Value v;
  HXK_ReturnStatus st = Read(w.level, sw, w.port, w.key, &v);
  if (st != HXK_OK) return st;
  // A table shorter than its counts say is not one to edit.
  return Parse(v.data(), v.size(), t) ? HXK_ReturnStatus(HXK_OK) : HXK_ReturnStatus(HXK_FAILURE);
}

HXK_ReturnStatus WriteTable(const SwitchId& sw, const Where& w, const Table& t) {
  const std::vector<uint8_t> b = Bytes(t);
  return Write(w.level, sw, w.port, w.key, b.data(), static_cast<uint32_t>(b.size()), POLICY_PROP_TYPE);
}

}  // namespace

extern "C" {

HXK_ReturnStatus VSMARROW_GetZVMirrorSessions(const char* alias, const char* portId, ZVMirrorSessionTable** out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  *out = nullptr;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    const Where w = TableOf(portId);
    Value v;
    HXK_ReturnStatus st = Read(w.level, sw, w.port, w.key, &v);
    if (st != HXK_OK) return st;
    *out = static_cast<ZVMirrorSessionTable*>(v.Release());
    return HXK_OK;
  });
}

HXK_ReturnStatus VSMARROW_ClearZVMirrorSessions(const char* alias, const char* portId) {
  return WithAlias(alias, [&](const SwitchId& sw) {
    const Where w = TableOf(portId);
    return AbsentIsOk(Erase(w.level, sw, w.port, w.key));
  });
}

HXK_ReturnStatus VSMARROW_AppendZVMirrorSessions(const char* alias, const char* portId,
                                                 const ZVMirrorSessionTable* add) {
  if (add == nullptr || !EntitiesAgree(*add)) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    const Where w = TableOf(portId);
    Table t;
    HXK_ReturnStatus st = ReadTable(sw, w, &t);
    if (st == HXK_NOT_FOUND) {
      t = Table{};
      t.head.magicNum = VS_ZVMIRROR_MAGIC;
      t.head.version = VS_ZVMIRROR_VERSION_V2;
    } else if (st != HXK_OK) {
      return st;
    }
    const uint64_t sessions = uint64_t(t.head.numSessions) + add->numSessions;
    const uint64_t entities = uint64_t(t.head.numEntities) + add->numEntities;
    if (BodyLen(sessions, entities) + t.tail.size() > UINT32_MAX) return HXK_NO_MEMORY;
    for (uint32_t i = 0; i < add->numSessions; ++i) {
      ZVMirrorSession s;
      std::memcpy(&s, add->sessions + uint64_t(i) * kSessionLen, kSessionLen);
      for (const ZVMirrorSession& old : t.sessions)
        if (std::memcmp(old.sid, s.sid, kSidLen) == 0) return HXK_EXISTS;
      s.startIdx += t.head.numEntities;
      t.sessions.push_back(s);
    }
    const uint8_t* ents = add->sessions + uint64_t(add->numSessions) * kSessionLen;
    t.entities.insert(t.entities.end(), ents, ents + uint64_t(add->numEntities) * kEntityLen);
    t.head.numSessions = static_cast<uint32_t>(sessions);
    t.head.numEntities = static_cast<uint32_t>(entities);
    return WriteTable(sw, w, t);
  });
}

HXK_ReturnStatus VSMARROW_RemoveZVMirrorSession(const char* alias, const char* portId, const char* sid) {
  if (sid == nullptr) return HXK_BAD_PARAM;
  char want[kSidLen] = {};
  std::memcpy(want, sid, strnlen(sid, kSidLen));
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    const Where w = TableOf(portId);
    Table t;
    HXK_ReturnStatus st = ReadTable(sw, w, &t);
    if (st != HXK_OK) return st;
    size_t at = 0;
    while (at < t.sessions.size() && std::memcmp(t.sessions[at].sid, want, kSidLen) != 0) ++at;
    if (at == t.sessions.size()) return HXK_NOT_FOUND;
    if (t.sessions.size() == 1) return Erase(w.level, sw, w.port, w.key);
    const ZVMirrorSession gone = t.sessions[at];
    const uint64_t d = EntityCount(gone);
    const uint64_t c = gone.startIdx;
    // Its entities must lie in the table to be taken out of it.
    if (c + d > t.head.numEntities) return HXK_FAILURE;
    t.sessions.erase(t.sessions.begin() + static_cast<std::ptrdiff_t>(at));
    for (size_t i = at; i < t.sessions.size(); ++i) t.sessions[i].startIdx -= static_cast<uint32_t>(d);
    t.entities.erase(t.entities.begin() + static_cast<std::ptrdiff_t>(c * kEntityLen),
                     t.entities.begin() + static_cast<std::ptrdiff_t>((c + d) * kEntityLen));
    t.head.numSessions -= 1;
    t.head.numEntities -= static_cast<uint32_t>(d);
    return WriteTable(sw, w, t);
  });
}

}  // extern "C"
