// The distributed-switch configuration path: on a switch proxied by this
// system, switch-wide IPFIX parameters, the switch's address and a per-port
// enable, turned into each enabled vNIC port's property.
#include <cstring>

#include "hxk/gns.h"
#include "ipfix_int.h"

namespace ozn::ipfix {
namespace {

constexpr const char* kAsyncKey = "com.talvor.common.portset.ozn.async";
constexpr const char* kSwitchKey = "com.talvor.etherswitch.ipfix";
constexpr const char* kAddrKey = "com.talvor.etherswitch.ipv4addr";
constexpr const char* kBehaviorKey = "com.talvor.etherswitch.ipfixbehavior";
constexpr const char* kPortKey = "com.talvor.etherswitch.port.ipfix";
// Proxied compares with a strict greater-than, so 106 itself is refused and 107 is the lowest
// version accepted.
constexpr uint32_t kMinProxiedVersion = 106;
// Bits of GnsSwitch::setFlags. A bit says that the key is set, whatever its value: an address of 0
// written through AddrSet still counts as set and keeps the switch record.
constexpr uint32_t kSetParams = 1, kSetAddr = 2, kSetBehavior = 4;

#pragma pack(push, 1)
// The value of kSwitchKey, taken byte for byte, so the layout must stay packed: with natural
// alignment samplingRate would move from offset 26 to 28 and the size from 36 to 40. Having no
// padding also lets ParamsSet compare two values with memcmp.
struct MarrowIpfixProp {
  uint32_t idleFlowTimeout;
  uint32_t activeFlowTimeout;
  uint8_t collector[16];
  uint16_t collectorPort;
  uint32_t samplingRate;  // one packet out of samplingRate + 1
  uint8_t internalFlowsOnly;
  uint8_t collectorIsIPv6;
  uint32_t obsDomainID;
};
#pragma pack(pop)
static_assert(sizeof(MarrowIpfixProp) == 36);

// One port with kPortKey set. hooked is used for uplinks alone and is true while this entry owns
// one UplinkHold, which must be given back by exactly one UplinkDrop.
struct GnsPort {
  GnsPort* next;
  hxk_PortID port;
  bool uplink;
  bool hooked;
};

// What is configured on one switch, found by portset name. prop counts only while kSetParams is
// on, since ParamsClear leaves the old bytes in place. refCount is the length of the ports list,
// the sum of the two port counts.
struct GnsSwitch {
  GnsSwitch* next;
  char name[128];
  MarrowIpfixProp prop;
  uint32_t addr;  // network order
  uint32_t behavior;
  uint32_t setFlags;
  uint32_t refCount, nonUplinkPortCount, uplinkPortCount;
  GnsPort* ports;
};

// The four registrations AsyncSet makes for one switch; a null handle means not registered.
struct GnsClients {
  GnsClients* next;
  char name[128];
  hxk_GNSClient params, addr, behavior, port;
};

// Guards the links of the switch list and of each switch's port list, not the flags, counts or
// property, which change outside it. It has the same rank as gClientLock, so the two must not be
// nested; each is released before the other is taken.
ozn_Spinlock gListLock = OZN_INVALID_LOCK;
ozn_Spinlock gClientLock = OZN_INVALID_LOCK;
GnsSwitch* gSwitches = nullptr;
GnsClients* gClients = nullptr;
hxk_GNSClient gAsyncClient = nullptr;

// The lock covers the walk alone. The pointer is used after it is released, so a caller must not
// touch it again once MaybeFreeSwitch may have freed the record.
GnsSwitch* FindSwitch(const char* name) {
  hxk_SpinlockLock(L(gListLock));
  GnsSwitch* s = gSwitches;
  while (s && std::strcmp(s->name, name) != 0) s = s->next;
  hxk_SpinlockUnlock(L(gListLock));
  return s;
}

GnsSwitch* FindOrMakeSwitch(const char* name) {
  if (GnsSwitch* s = FindSwitch(name)) return s;
  // Only name and next are written below, while flags, counts, address and ports are read later as
  // if zero, so this relies on Alloc returning zeroed memory.
  auto* s = static_cast<GnsSwitch*>(Alloc(sizeof(GnsSwitch)));
  if (s == nullptr) return nullptr;
  hxk_Strlcpy(s->name, name, sizeof s->name);
  hxk_SpinlockLock(L(gListLock));
  s->next = gSwitches;
  gSwitches = s;
  hxk_SpinlockUnlock(L(gListLock));
  return s;
}

// Gone once nothing of it is set.
void MaybeFreeSwitch(GnsSwitch* s) {
  // A listed port keeps the record as much as a set key does. Callers on a failure path use this
  // to drop a record that FindOrMakeSwitch has just made for them.
  if (s->setFlags != 0 || s->ports != nullptr) return;
  hxk_SpinlockLock(L(gListLock));
  // Walking the address of each link removes the head in the same way as a later entry.
  for (GnsSwitch** at = &gSwitches; *at; at = &(*at)->next) {
    if (*at == s) {
      *at = s->next;
      break;
    }
  }
  hxk_SpinlockUnlock(L(gListLock));
  Free(s);
}

GnsPort* FindPort(GnsSwitch* s, hxk_PortID port) {
  hxk_SpinlockLock(L(gListLock));
  GnsPort* p = s->ports;
  while (p && p->port != port) p = p->next;
  hxk_SpinlockUnlock(L(gListLock));
  return p;
}

bool IsUplink(hxk_PortID port) {
  int up = 0;
  // A failed lookup counts as not an uplink, so PortWrite then treats the port as a vNIC port.
  return hxk_PortIsUplink(port, &up) == HXK_OK && up != 0;
}

// Turns the switch-wide form into a port property with one collector. The sampling rate changes
// from one packet in N + 1 to a share of 100000: 0 gives 100000 (every packet), 99 gives 1000, and
// 100000 or more gives 0 by integer division.
IpfixOznPortProp Convert(const MarrowIpfixProp& m, uint32_t addr) {
  IpfixOznPortProp p{};
  p.idleFlowTimeout = m.idleFlowTimeout;
  p.activeFlowTimeout = m.activeFlowTimeout;
  // 64 bits: a rate of all ones must not wrap to a division by zero.
  p.samplingRate = static_cast<uint32_t>(100000 / (uint64_t{m.samplingRate} + 1));
  p.flags = m.internalFlowsOnly ? IPFIX_PROP_FLAG_INTERNAL_ONLY : 0;
  p.collectorCount = 1;
  p.obsDomainID = m.obsDomainID;
  p.srcIPv4 = addr;
  std::memcpy(p.collectors[0].address, m.collector, 16);
  p.collectors[0].collectorPort = m.collectorPort;
  p.collectors[0].isIPv6 = m.collectorIsIPv6;
  return p;
}

// The switch's configuration onto every listed vNIC port.
HXK_ReturnStatus ApplyToPorts(hxk_Portset* ps, GnsSwitch* s, const MarrowIpfixProp& prop, uint32_t addr) {
  // Walked without gListLock: property updates write-lock the switch's hash table, whose rank
  // (12284) must be taken before that of gListLock (12285). The walk ends at the first port that
  // refuses, with the ports before it already updated.
  for (GnsPort* p = s->ports; p; p = p->next) {
    if (p->uplink) continue;
    IpfixOznPortProp converted = Convert(prop, addr);
    bool changed = false, insert = false;
    HXK_ReturnStatus st = PortPropSet(ps, p->port, &converted, nullptr, true, &changed, &insert);
    if (st != HXK_OK) {
      IPFIX_FAIL(st, "Failed to configure IPFIX on %s:%s\n", s->name, IPFIX_STATUS(st));
      return st;
    }
  }
  return HXK_OK;
}

// Brings the listed uplinks to the wanted state. Entries already there are skipped, so a repeated
// call neither holds nor drops twice. An uplink whose hold fails stays unhooked and is tried again
// on the next insert.
void UpdateListedUplinks(hxk_Portset* ps, GnsSwitch* s, bool insert) {
  if (s->uplinkPortCount == 0) return;
  IPFIX_LOG(2, "%s uplink\n", insert ? "insert" : "remove");
  for (GnsPort* p = s->ports; p; p = p->next) {
    if (!p->uplink || p->hooked == insert) continue;
    if (insert) {
      if (UplinkHold(ps, p->port) == HXK_OK) p->hooked = true;
    } else {
      UplinkDrop(p->port);
      p->hooked = false;
    }
  }
}

// ---- the switch's own keys ----

HXK_ReturnStatus ParamsSet(hxk_Portset* ps, const char*, const void* value, uint32_t len) {
  const char* name = hxk_PortsetName(ps);
  // The length must match exactly, as the bytes are copied whole into the struct.
  if (value == nullptr || len != sizeof(MarrowIpfixProp)) {
    IPFIX_FAIL(HXK_BAD_PARAM, "IpfixProp data len for ps %s is wrong: %d\n", name, static_cast<int>(len));
    return HXK_BAD_PARAM;
  }
  MarrowIpfixProp prop;
  std::memcpy(&prop, value, sizeof prop);
  if (prop.idleFlowTimeout == 0 || prop.activeFlowTimeout == 0) {
    IPFIX_FAIL(HXK_BAD_PARAM, "Idle/active flow timeout cannot be zero: %s.\n", name);
    return HXK_BAD_PARAM;
  }
  GnsSwitch* s = FindOrMakeSwitch(name);
  if (s == nullptr) return HXK_NO_MEMORY;
  // Rewriting the same value leaves the ports alone. The flag is tested too, because prop may hold
  // bytes from before a ParamsClear.
  if ((s->setFlags & kSetParams) && std::memcmp(&s->prop, &prop, sizeof prop) == 0) return HXK_OK;
  // Ports come before the record: s->prop changes only after all of them took the value, so
  // repeating a failed write is not mistaken for an unchanged one. s->addr may already be set, as
  // the keys can arrive in either order.
  HXK_ReturnStatus st = ApplyToPorts(ps, s, prop, s->addr);
  if (st != HXK_OK) {
    MaybeFreeSwitch(s);
    return st;
  }
  // One module use per switch with parameters, taken on the first set and not on later changes;
  // ParamsClear gives it back.
  if (!(s->setFlags & kSetParams)) {
    IPFIX_LOG(2, "Inc module usecount\n");
    UseInc();
  }
  s->prop = prop;
  s->setFlags |= kSetParams;
  return HXK_OK;
}

HXK_ReturnStatus ParamsClear(hxk_Portset* ps, const char*) {
  GnsSwitch* s = FindSwitch(hxk_PortsetName(ps));
  if (s == nullptr || !(s->setFlags & kSetParams)) return HXK_OK;
  // Ports have to be cleared first. PortWrite requires the parameters, and this check keeps them
  // set for as long as a port is listed.
  if (s->refCount > 0) {
    IPFIX_FAIL(HXK_BUSY, "%u client(s) still registered on '%s'\n", s->refCount, s->name);
    return HXK_BUSY;
  }
  s->setFlags &= ~kSetParams;
  IPFIX_LOG(2, "Dec module usecount\n");
  UseDec();
  // The record lives on if the address or behavior key is still set.
  MaybeFreeSwitch(s);
  return HXK_OK;
}

HXK_ReturnStatus SetAddr(hxk_Portset* ps, GnsSwitch* s, uint32_t addr) {
  // Without parameters there is nothing to push; the address is just stored and reaches the ports
  // later through ParamsSet or PortWrite. If a port refuses, the stored address stays as it was.
  if (addr != s->addr && (s->setFlags & kSetParams)) {
    // This is a notice, not a refusal: the address is still applied and stored.
    if (addr != 0 && s->prop.collectorIsIPv6) IPFIX_LOG(0, "MARROW IP is unsupported when collector is IPv6\n");
    HXK_ReturnStatus st = ApplyToPorts(ps, s, s->prop, addr);
    if (st != HXK_OK) return st;
  }
  s->addr = addr;
  return HXK_OK;
}

HXK_ReturnStatus AddrSet(hxk_Portset* ps, const char*, const void* value, uint32_t len) {
  if (value == nullptr || len != 4) {
    IPFIX_FAIL(HXK_BAD_PARAM, "MARROW IPv4 size doesn't match\n");
    return HXK_BAD_PARAM;
  }
  GnsSwitch* s = FindOrMakeSwitch(hxk_PortsetName(ps));
  if (s == nullptr) return HXK_NO_MEMORY;
  uint32_t addr;
  std::memcpy(&addr, value, 4);
  HXK_ReturnStatus st = SetAddr(ps, s, addr);
  // The flag is set before MaybeFreeSwitch, so on success that call keeps the record. After a
  // failure it frees a record that has nothing else set.
  if (st == HXK_OK) s->setFlags |= kSetAddr;
  MaybeFreeSwitch(s);
  return st;
}

HXK_ReturnStatus AddrClear(hxk_Portset* ps, const char*) {
  GnsSwitch* s = FindSwitch(hxk_PortsetName(ps));
  if (s == nullptr) return HXK_OK;
  // Address 0 stands for none, the same value a new record starts with.
  HXK_ReturnStatus st = SetAddr(ps, s, 0);
  s->setFlags &= ~kSetAddr;
  MaybeFreeSwitch(s);
  return st;
}

HXK_ReturnStatus BehaviorSet(hxk_Portset* ps, const char*, const void* value, uint32_t len) {
  if (value == nullptr || len != 4) {
    IPFIX_FAIL(HXK_BAD_PARAM, "MARROW Behavior size doesn't match\n");
    return HXK_BAD_PARAM;
  }
  GnsSwitch* s = FindOrMakeSwitch(hxk_PortsetName(ps));
  if (s == nullptr) return HXK_NO_MEMORY;
  std::memcpy(&s->behavior, value, 4);
  // Nothing goes to the ports here. The flag alone keeps the record listed, and with it AsyncClear
  // answering busy, until BehaviorClear.
  s->setFlags |= kSetBehavior;
  return HXK_OK;
}

HXK_ReturnStatus BehaviorClear(hxk_Portset* ps, const char*) {
  GnsSwitch* s = FindSwitch(hxk_PortsetName(ps));
  if (s == nullptr) return HXK_OK;
  s->setFlags &= ~kSetBehavior;
  MaybeFreeSwitch(s);
  return HXK_OK;
}

// ---- per-port enable ----

HXK_ReturnStatus PortWrite(hxk_Portset* ps, hxk_PortID port, const char*, const void* value, uint32_t len) {
  // The 8 bytes are not looked into; writing the key is what enables the port.
  if (value == nullptr || len != 8) return HXK_BAD_PARAM;
  const char* name = hxk_PortsetName(ps);
  GnsSwitch* s = FindSwitch(name);
  if (s == nullptr || !(s->setFlags & kSetParams)) {
    IPFIX_FAIL(HXK_NOT_FOUND, "Did not find information for '%s'\n", name);
    IPFIX_FAIL(HXK_NOT_FOUND, "Is Netflow correctly configured?\n");
    return HXK_NOT_FOUND;
  }
  // A repeated write changes nothing, which keeps one entry per port and the counts equal to the
  // list.
  if (FindPort(s, port) != nullptr) return HXK_OK;
  auto* entry = static_cast<GnsPort*>(Alloc(sizeof(GnsPort)));
  if (entry == nullptr) return HXK_NO_MEMORY;
  entry->port = port;
  entry->uplink = IsUplink(port);
  if (entry->uplink) {
    // Listed even before any vNIC port has IPFIX data: it gets its hooks
    // with the first listed vNIC port.
    if (s->nonUplinkPortCount > 0 && SwitchDataGet(ps) != nullptr) {
      // Up to here the entry is neither listed nor counted, so a failure needs no more than
      // freeing it.
      HXK_ReturnStatus st = UplinkHold(ps, port);
      if (st != HXK_OK) {
        IPFIX_FAIL(st, "Failed to enable IPFIX on port %#x: %s\n", port, IPFIX_STATUS(st));
        Free(entry);
        return st;
      }
      entry->hooked = true;
    }
    ++s->uplinkPortCount;
  } else {
    IpfixOznPortProp prop = Convert(s->prop, s->addr);
    bool changed = false, insert = false;
    HXK_ReturnStatus st = PortPropSet(ps, port, &prop, nullptr, true, &changed, &insert);
    if (st != HXK_OK) {
      Free(entry);
      return st;
    }
    ++s->nonUplinkPortCount;
    // Hooks uplinks that were listed earlier. Example: an uplink written first is listed with
    // hooked false; a vNIC port written next makes PortPropSet report a change with insert true,
    // and the uplink is held here.
    if (changed) UpdateListedUplinks(ps, s, insert);
  }
  // Listed only after the port has taken its configuration, so ApplyToPorts never meets an entry
  // whose set-up failed.
  hxk_SpinlockLock(L(gListLock));
  entry->next = s->ports;
  s->ports = entry;
  hxk_SpinlockUnlock(L(gListLock));
  ++s->refCount;
  IPFIX_LOG(2, "ipfixStatic->refCount:%u, uplinkPortCount: %u,nonUplinkPortCount:%u\n", s->refCount,
            s->uplinkPortCount, s->nonUplinkPortCount);
  return HXK_OK;
}

// Undoes PortWrite. The entry leaves the list under the lock first, and the hooks and property go
// after the lock is released, for the lock order explained at ApplyToPorts.
void PortCleanup(hxk_Portset* ps, hxk_PortID port, const char*) {
  GnsSwitch* s = FindSwitch(hxk_PortsetName(ps));
  if (s == nullptr) return;
  GnsPort* entry = nullptr;
  hxk_SpinlockLock(L(gListLock));
  for (GnsPort** at = &s->ports; *at; at = &(*at)->next) {
    if ((*at)->port == port) {
      entry = *at;
      *at = entry->next;
      break;
    }
  }
  hxk_SpinlockUnlock(L(gListLock));
  // The port was never enabled, or its enabling failed, so there is nothing to give back.
  if (entry == nullptr) return;
  if (entry->uplink) {
    // An uplink that was listed but never hooked holds nothing to drop.
    if (entry->hooked) UplinkDrop(port);
    --s->uplinkPortCount;
  } else {
    bool changed = false, insert = false;
    PortPropClear(ps, port, true, &changed, &insert);
    --s->nonUplinkPortCount;
    if (changed) UpdateListedUplinks(ps, s, false);
  }
  --s->refCount;
  Free(entry);
  MaybeFreeSwitch(s);
}

// Filled by position: set, a slot left null, clear. In kPortOps the write comes first and the
// cleanup last.
const hxk_GNSPortsetPropOps kParamsOps = {ParamsSet, nullptr, ParamsClear};
const hxk_GNSPortsetPropOps kAddrOps = {AddrSet, nullptr, AddrClear};
const hxk_GNSPortsetPropOps kBehaviorOps = {BehaviorSet, nullptr, BehaviorClear};
const hxk_GNSPortPropOps kPortOps = {PortWrite, nullptr, nullptr, PortCleanup};

GnsClients* FindClients(const char* name) {
  hxk_SpinlockLock(L(gClientLock));
  GnsClients* c = gClients;
  while (c && std::strcmp(c->name, name) != 0) c = c->next;
  hxk_SpinlockUnlock(L(gClientLock));
  return c;
}

// Goes in the reverse of AsyncSet's registration order and skips null handles, so it also serves a
// registration that stopped halfway.
void UnregisterClients(GnsClients* c) {
  if (c->port) hxk_GNSClientPortUnregister(c->port);
  for (hxk_GNSClient h : {c->behavior, c->addr, c->params})
    if (h) hxk_GNSClientPortsetUnregister(h);
  c->params = c->addr = c->behavior = c->port = nullptr;
}

// Unlinks under the lock, then calls the platform with the lock released. c is gone on return.
void DropClients(GnsClients* c) {
  hxk_SpinlockLock(L(gClientLock));
  for (GnsClients** at = &gClients; *at; at = &(*at)->next) {
    if (*at == c) {
      *at = c->next;
      break;
    }
  }
  hxk_SpinlockUnlock(L(gClientLock));
  UnregisterClients(c);
  Free(c);
}

bool Proxied(hxk_Portset* ps) {
  uint32_t version = 0;
  return hxk_PortsetLookupGNSVersion(ps, &version) == HXK_OK && version > kMinProxiedVersion;
}

HXK_ReturnStatus AsyncSet(hxk_Portset* ps, const char*, const void* value, uint32_t len) {
  const char* name = hxk_PortsetName(ps);
  static const char kTrue[] = "true";
  // sizeof counts the terminating zero, so the value must be 5 bytes; the four letters alone are
  // refused.
  if (value == nullptr || len != sizeof kTrue || std::memcmp(value, kTrue, sizeof kTrue) != 0) {
    char shown[16] = {};
    // At most 15 bytes are copied, which leaves a terminating zero for the log whatever the value
    // holds.
    if (value) std::memcpy(shown, value, len < sizeof shown - 1 ? len : sizeof shown - 1);
    IPFIX_FAIL(HXK_BAD_PARAM, "GNS OZN data is wrong: %s, len: %d. Expected data: %s.\n", shown, static_cast<int>(len),
               kTrue);
    return HXK_BAD_PARAM;
  }
  if (!Proxied(ps)) {
    IPFIX_FAIL(HXK_NOT_READY, " %s is not proxied with a OZNT GNS\n", name);
    return HXK_NOT_READY;
  }
  // Setting the key again keeps the existing registrations.
  if (FindClients(name) != nullptr) return HXK_OK;
  auto* c = static_cast<GnsClients*>(Alloc(sizeof(GnsClients)));
  if (c == nullptr) return HXK_NO_MEMORY;
  hxk_Strlcpy(c->name, name, sizeof c->name);
  HXK_ReturnStatus st = HXK_OK;
  const struct {
    const char* key;
    const hxk_GNSPortsetPropOps* ops;
    hxk_GNSClient* out;
  } keys[] = {{kSwitchKey, &kParamsOps, &c->params}, {kAddrKey, &kAddrOps, &c->addr},
              {kBehaviorKey, &kBehaviorOps, &c->behavior}};
  // All or nothing: the loop stops at the first failure with that handle set to null, the port
  // client is then not tried, and UnregisterClients takes back what was registered.
  for (const auto& k : keys) {
    if ((st = hxk_GNSClientPortsetRegister(k.out, name, k.key, k.ops, 0)) != HXK_OK) {
      IPFIX_FAIL(st, "Failed to register portset client for %s on %s: %s\n", k.key, name, IPFIX_STATUS(st));
      *k.out = nullptr;
      break;
    }
  }
  if (st == HXK_OK && (st = hxk_GNSClientPortRegister(&c->port, name, kPortKey, &kPortOps)) != HXK_OK) {
    IPFIX_FAIL(st, "Failed to register port client for %s on %s: %s\n", kPortKey, name, IPFIX_STATUS(st));
    c->port = nullptr;
  }
  if (st != HXK_OK) {
    IPFIX_FAIL(st, "Failed to init IPFIX GNS Client on %s: %s\n", name, IPFIX_STATUS(st));
    UnregisterClients(c);
    // c has not been linked into gClients yet, so it is freed directly rather than through
    // DropClients.
    Free(c);
    return st;
  }
  hxk_SpinlockLock(L(gClientLock));
  c->next = gClients;
  gClients = c;
  hxk_SpinlockUnlock(L(gClientLock));
  return HXK_OK;
}

HXK_ReturnStatus AsyncClear(hxk_Portset* ps, const char* key) {
  const char* name = hxk_PortsetName(ps);
  IPFIX_LOG(2, "IpfixGNSOZNClear(%s, %s)\n", name, key ? key : kAsyncKey);
  if (Proxied(ps)) IPFIX_LOG(2, " Clear %s on %s proxied with a OZNT GNS\n", kAsyncKey, name);
  // The switch record exists while any of its keys or ports is set, so those must be cleared
  // before this key. A switch that is no longer proxied can still be cleared, as that is only
  // logged.
  if (FindSwitch(name) != nullptr) {
    IPFIX_FAIL(HXK_BUSY, "IPFIX configuration(s) still on '%s'\n", name);
    return HXK_BUSY;
  }
  if (GnsClients* c = FindClients(name)) DropClients(c);
  return HXK_OK;
}

const hxk_GNSPortsetPropOps kAsyncOps = {AsyncSet, nullptr, AsyncClear};

}  // namespace

HXK_ReturnStatus GnsInit() {
  HXK_ReturnStatus st = LockCreate("oznt-ipfix List", kRank, false, &gListLock);
  if (st != HXK_OK) return st;
  if ((st = LockCreate("oznt-ipfix GNS Client List", kRank, false, &gClientLock)) != HXK_OK) {
    ozn_SpinlockDestroy(&gListLock);
    return st;
  }
  // Registered last, because AsyncSet and AsyncClear use both locks. No portset name is passed;
  // the callbacks learn the switch from the portset they are given.
  if ((st = hxk_GNSClientPortsetRegister(&gAsyncClient, nullptr, kAsyncKey, &kAsyncOps, 0)) != HXK_OK) {
    gAsyncClient = nullptr;
    ozn_SpinlockDestroy(&gClientLock);
    ozn_SpinlockDestroy(&gListLock);
  }
  return st;
}

void GnsCleanup() {
  // Takes the head until the list is empty, and each pass must remove it or the loop would not
  // end.
  while (GnsClients* c = gClients) {
    char name[128];
    // The name is copied because clearing kAsyncKey can run AsyncClear, which frees c.
    hxk_Strlcpy(name, c->name, sizeof name);
    // The order matters: address and behavior go first, since AsyncClear refuses while the switch
    // record exists. kSwitchKey is not cleared here; while it is set, ParamsSet holds a use of the
    // module.
    for (const char* key : {kAddrKey, kBehaviorKey, kAsyncKey}) hxk_GNSHostPropClear(name, key);
    // Reached with c still listed when the clear did not drop it, for example after a busy answer.
    // The pointer is only compared, so it does not matter if c is already freed.
    if (FindClients(name) == c) DropClients(c);
  }
  if (gAsyncClient) hxk_GNSClientPortsetUnregister(gAsyncClient);
  gAsyncClient = nullptr;
  // Frees records that are still listed, without touching port properties or hooks. No lock is
  // taken, as the clients whose callbacks use these lists are unregistered by now.
  while (GnsSwitch* s = gSwitches) {
    gSwitches = s->next;
    while (GnsPort* p = s->ports) {
      s->ports = p->next;
      Free(p);
    }
    Free(s);
  }
  if (gClientLock != OZN_INVALID_LOCK) ozn_SpinlockDestroy(&gClientLock);
  if (gListLock != OZN_INVALID_LOCK) ozn_SpinlockDestroy(&gListLock);
  gClientLock = gListLock = OZN_INVALID_LOCK;
}

}  // namespace ozn::ipfix
