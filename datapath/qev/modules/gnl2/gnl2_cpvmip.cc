// The VM IP bindings of the ports' IP tables on the channel: a port's
// bindings withdrawn or announced as a whole, and every binding of a network
// for a new session or when the agent turns ARP proxy on. The instance's IP
// table lock is taken here, after the callers' instance and port locks.
#include <cstdio>
#include <cstring>
#include <vector>

#include "gnl2_cpbatch.h"
#include "gnl2_int.h"
#include "gnl2_iptable.h"

using gnl2cp::UpdateBatch;

namespace {

// What the two families differ in.
template <class E>
struct VMIP;
template <>
struct VMIP<GNL2_IPEntry> {
  static constexpr uint16_t kTlv = GNL2_TLV_VM_IPV4, kEntryLen = GNL2_VM_IPV4_ENTRY_LEN, kAddrLen = 4;
  static constexpr const char* kAddFailed = "Failed to post port IPv4 update to controller";
  static ozn_HashTable* Table(GNL2_Instance* in) { return in->ipv4Bindings; }
  static GNL2_IPEntry* Head(GNL2_Port* p) { return p->ipHead; }
  static const uint8_t* Addr(const GNL2_IPEntry* e) { return reinterpret_cast<const uint8_t*>(&e->ip); }
  // The first binding of the table with the same network, address and
  // owner MAC: two ports of one VM count once.
  static bool FirstOfItsMac(ozn_HashTable* t, const GNL2_IPEntry* e) { return GNL2_FindIPHL(t, e, 0) == e; }
  static bool HeldElsewhere(ozn_HashTable* t, const GNL2_IPEntry* e) { return GNL2_FindIPHL(t, e, 2) != nullptr; }
  static HXK_ReturnStatus Load(GNL2_Port* p) { return GNL2_AddPortIPList(p); }
  static void RemoveAll(GNL2_Port* p) { GNL2_RemovePortIPList(p); }
  static HXK_ReturnStatus Insert(GNL2_Port* p, const GNL2_IPBindingRequest* r) { return GNL2_InsertPortIP(p, r); }
  static HXK_ReturnStatus Remove(GNL2_Port* p, const GNL2_IPBindingRequest* r) { return GNL2_RemovePortIP(p, r); }
  static constexpr const char* kSkipDuplicate = "Skip pushing the duplicated <mac, ip> pair";
  static void Text(const uint8_t* a, char* out, size_t len) {
    std::snprintf(out, len, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  }
};
template <>
struct VMIP<GNL2_IPv6Entry> {
  static constexpr uint16_t kTlv = GNL2_TLV_VM_IPV6, kEntryLen = GNL2_VM_IPV6_ENTRY_LEN, kAddrLen = 16;
  static constexpr const char* kAddFailed = "Failed to post port IPv6 update to controller";
  static ozn_HashTable* Table(GNL2_Instance* in) { return in->ipv6Bindings; }
  static GNL2_IPv6Entry* Head(GNL2_Port* p) { return p->ip6Head; }
  static const uint8_t* Addr(const GNL2_IPv6Entry* e) { return e->ip; }
  // Rule 0 of the IPv6 table matches the binding itself and nothing else:
  // every binding is its own first, no scan needed to say so.
  static bool FirstOfItsMac(ozn_HashTable*, const GNL2_IPv6Entry*) { return true; }
  static bool HeldElsewhere(ozn_HashTable* t, const GNL2_IPv6Entry* e) { return GNL2_FindIPv6HL(t, e, 2) != nullptr; }
  static HXK_ReturnStatus Load(GNL2_Port* p) { return GNL2_AddPortIPv6List(p); }
  static void RemoveAll(GNL2_Port* p) { GNL2_RemovePortIPv6List(p); }
  static HXK_ReturnStatus Insert(GNL2_Port* p, const GNL2_IPBindingRequest* r) { return GNL2_InsertPortIPv6(p, r); }
  static HXK_ReturnStatus Remove(GNL2_Port* p, const GNL2_IPBindingRequest* r) { return GNL2_RemovePortIPv6(p, r); }
  static constexpr const char* kSkipDuplicate = "Skip pushing the duplicated <mac, ipv6> pair";
  static void Text(const uint8_t* a, char* out, size_t len) {
    std::snprintf(out, len, "%hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx", uint16_t(a[0] << 8 | a[1]), uint16_t(a[2] << 8 | a[3]),
                  uint16_t(a[4] << 8 | a[5]), uint16_t(a[6] << 8 | a[7]), uint16_t(a[8] << 8 | a[9]),
                  uint16_t(a[10] << 8 | a[11]), uint16_t(a[12] << 8 | a[13]), uint16_t(a[14] << 8 | a[15]));
  }
};

// {address, MAC} entries in their message form, gathered under the IP table
// lock and posted after it where the order allows.
using Entries = std::vector<uint8_t>;

template <class E>
void Append(Entries* out, const E* e, const uint8_t* mac) {
  const size_t at = out->size();
  out->resize(at + VMIP<E>::kEntryLen);
  std::memcpy(out->data() + at, VMIP<E>::Addr(e), VMIP<E>::kAddrLen);
  std::memcpy(out->data() + at + VMIP<E>::kAddrLen, mac, 6);
}

// The port's bindings the agent is to hear of as the port's own. IP table
// lock held.
template <class E>
void PortSync(GNL2_Port* port, Entries* out) {
  ozn_HashTable* t = VMIP<E>::Table(port->instance);
  for (const E* e = VMIP<E>::Head(port); e != nullptr; e = e->next) {
    if (!VMIP<E>::FirstOfItsMac(t, e)) {
      GNL2_LOG(3, "Skip posting duplicated <mac, ip> pair");
      continue;
    }
    Append(out, e, port->mac);
  }
}

template <class E>
HXK_ReturnStatus Post(GNL2_Network* network, const Entries& entries, bool del) {
  UpdateBatch b(network, VMIP<E>::kTlv, VMIP<E>::kEntryLen, del);
  for (size_t at = 0; at < entries.size(); at += VMIP<E>::kEntryLen) {
    uint8_t* e = b.Next();
    if (e == nullptr) return b.status();
    std::memcpy(e, entries.data() + at, VMIP<E>::kEntryLen);
  }
  return b.Flush();
}

// Instance lock held exclusively.
template <class E>
HXK_ReturnStatus SyncNetwork(GNL2_Network* network) {
  GNL2_Instance* in = network->instance;
  if (!GNL2_CPIsARPProxyEnabled(network)) {
    GNL2_LOG(3, "ARP proxy not enabled");
    return HXK_OK;
  }
  if (in == nullptr) return HXK_OK;
  Entries entries;
  hxk_SpinlockReadLock(GNL2_L(in->ipCacheLock));
  for (ozn_ListLink* l = network->ports.next; l != &network->ports; l = l->next) {
    GNL2_Port* p = GNL2_PortOfNetworkLink(l);
    if (p->instance == in) PortSync<E>(p, &entries);
  }
  hxk_SpinlockReadUnlock(GNL2_L(in->ipCacheLock));
  return Post<E>(network, entries, false);
}

// Port and instance locked.
template <class E>
HXK_ReturnStatus UpdatePort(GNL2_Port* port, bool del) {
  GNL2_Network* n = port->network;
  GNL2_Instance* in = port->instance;
  if (n == nullptr || in == nullptr || !GNL2_CPIsARPProxyEnabled(n)) {
    GNL2_LOG(5, "ARP proxy not enabled");
    return HXK_NOT_SUPPORTED;
  }
  if (port->cpExcluded) {
    GNL2_LOG(5, "Port excluded from control plane");
    return HXK_LIMIT_EXCEEDED;
  }
  if (!GNL2_IsUnicastMAC(port->mac)) {
    GNL2_LOG(5, "Don't need to add/del IPs for port with non-unicast MAC to/from controller");
    return HXK_OK;
  }
  ozn_HashTable* t = VMIP<E>::Table(in);
  Entries entries;
  hxk_SpinlockWriteLock(GNL2_L(in->ipCacheLock));
  if (del) {
    // Sent before the bindings go: another port's twin still stands for
    // the same binding at the agent, so it is not withdrawn.
    HXK_ReturnStatus st = HXK_NOT_READY;
    if (GNL2_CPIsReady()) {
      for (const E* e = VMIP<E>::Head(port); e != nullptr; e = e->next) {
        if (VMIP<E>::HeldElsewhere(t, e)) {
          GNL2_LOG(3, "Skip pushing duplicated <mac, ip> pair, it is also in use by others");
          continue;
        }
        Append(&entries, e, port->mac);
      }
      st = Post<E>(n, entries, true);
      if (st != HXK_OK) {
        GNL2_ERR(st, "Failed to post the <mac, ip> pair deletion to controller");
        GNL2_CPSetOutOfSync(1);
      }
    } else {
      GNL2_ERR(HXK_NOT_READY, "Control plane is not ready");
    }
    VMIP<E>::RemoveAll(port);
    hxk_SpinlockWriteUnlock(GNL2_L(in->ipCacheLock));
    return st;
  }
  // A binding the port already had is no failure: the rest is loaded and
  // the whole list reported.
  HXK_ReturnStatus st = VMIP<E>::Load(port);
  if (st != HXK_OK && st != HXK_EALREADY) {
    hxk_SpinlockWriteUnlock(GNL2_L(in->ipCacheLock));
    return st;
  }
  if (!GNL2_CPIsReady()) {
    hxk_SpinlockWriteUnlock(GNL2_L(in->ipCacheLock));
    GNL2_ERR(HXK_NOT_READY, "Control plane is not ready");
    return HXK_NOT_READY;
  }
  PortSync<E>(port, &entries);
  hxk_SpinlockWriteUnlock(GNL2_L(in->ipCacheLock));
  if ((st = Post<E>(n, entries, false)) != HXK_OK) {
    GNL2_ERR(st, "%s", VMIP<E>::kAddFailed);
    GNL2_CPSetOutOfSync(1);
  }
  return st;
}

// The port's own binding of that network and address. IP table lock held.
template <class E>
const E* OwnBinding(GNL2_Port* port, uint32_t vni, const uint8_t* addr) {
  for (const E* e = VMIP<E>::Head(port); e != nullptr; e = e->next)
    if (e->vni == vni && std::memcmp(VMIP<E>::Addr(e), addr, VMIP<E>::kAddrLen) == 0) return e;
  return nullptr;
}

// One address record's change to the port's bindings; with `report` its
// entry is gathered unless another port stands for the same binding. A
// binding already there (or already gone) is no failure. IP table lock held
// exclusively.
template <class E>
HXK_ReturnStatus ApplyRecord(GNL2_Port* port, const GNL2_IPBindingRequest& r, bool del, bool report, Entries* out) {
  ozn_HashTable* t = VMIP<E>::Table(port->instance);
  char text[48];
  const E* own = OwnBinding<E>(port, r.vni, r.addr);
  auto gather = [&] {
    if (!report) return;
    if (VMIP<E>::HeldElsewhere(t, own)) GNL2_LOG(3, "%s", VMIP<E>::kSkipDuplicate);
    else Append(out, own, port->mac);
  };
  if (del) {
    if (own == nullptr) {
      VMIP<E>::Text(r.addr, text, sizeof text);
      GNL2_LOG(5, "IP[%s] already removed", text);
      return HXK_OK;
    }
    gather();
    return VMIP<E>::Remove(port, &r);
  }
  const HXK_ReturnStatus st = own != nullptr ? HXK_ReturnStatus(HXK_EALREADY) : VMIP<E>::Insert(port, &r);
  if (st == HXK_EALREADY) {
    VMIP<E>::Text(r.addr, text, sizeof text);
    GNL2_LOG(5, "IP[%s] already added", text);
    return HXK_OK;
  }
  // An address the tables do not keep (link-local, multicast) is not told.
  if (st == HXK_OK && (own = OwnBinding<E>(port, r.vni, r.addr)) != nullptr) gather();
  return st;
}

}  // namespace

HXK_ReturnStatus GNL2_CPUpdateVMIPArray(GNL2_Port* port, uint32_t count, const uint8_t* records, bool del) {
  if (count == 0) return HXK_OK;
  if (!GNL2_IsUnicastMAC(port->mac)) {
    GNL2_LOG(3, "Don't need to add/del IPs for port with non-unicast MAC " GNL2_MACFMT " to/from controller",
             GNL2_MACARG(port->mac));
    return HXK_OK;
  }
  GNL2_Network* n = port->network;
  GNL2_Instance* in = port->instance;
  if (n == nullptr || in == nullptr) return HXK_NOT_FOUND;
  const bool ready = GNL2_CPIsReady();
  if (!ready) GNL2_LOG(5, "Control plane is not ready");
  Entries v4, v6;
  HXK_ReturnStatus st = HXK_OK;
  hxk_SpinlockWriteLock(GNL2_L(in->ipCacheLock));
  for (uint32_t i = 0; i < count && st == HXK_OK; ++i) {
    const uint8_t* rec = records + uint64_t(i) * GNL2_VMIP_ADDR_REC_LEN;
    if (rec[0] != 0 || std::memcmp(rec + 2, port->mac, 6) != 0) continue;
    GNL2_IPBindingRequest r{};
    r.vni = n->networkID;
    std::memcpy(r.mac, rec + 2, 6);
    if (rec[8] == 1) {
      std::memcpy(r.addr, rec + 12, 4);
      st = ApplyRecord<GNL2_IPEntry>(port, r, del, ready, &v4);
    } else if (rec[8] == 0) {
      std::memcpy(r.addr, rec + 12, 16);
      st = ApplyRecord<GNL2_IPv6Entry>(port, r, del, ready, &v6);
    } else {
      GNL2_LOG(5, "Not supported IP entry");
    }
  }
  hxk_SpinlockWriteUnlock(GNL2_L(in->ipCacheLock));
  // A table that refused a change sends nothing: the agent hears what the
  // tables hold.
  if (!ready || st != HXK_OK) return st;
  if ((st = Post<GNL2_IPEntry>(n, v4, del)) != HXK_OK) {
    GNL2_ERR(st, "Failed to update VM IP change to controller");
    GNL2_CPSetOutOfSync(1);
    return st;
  }
  if ((st = Post<GNL2_IPv6Entry>(n, v6, del)) != HXK_OK) {
    GNL2_ERR(st, "Failed to update VM IPv6 change to controller");
    GNL2_CPSetOutOfSync(1);
  }
  return st;
}

HXK_ReturnStatus GNL2CPVNISyncVMIPv4(GNL2_Network* network) { return SyncNetwork<GNL2_IPEntry>(network); }
HXK_ReturnStatus GNL2CPVNISyncVMIPv6(GNL2_Network* network) { return SyncNetwork<GNL2_IPv6Entry>(network); }

HXK_ReturnStatus GNL2_CPUpdatePortVMIPv4(GNL2_Port* port, bool del) { return UpdatePort<GNL2_IPEntry>(port, del); }
HXK_ReturnStatus GNL2_CPUpdatePortVMIPv6(GNL2_Port* port, bool del) { return UpdatePort<GNL2_IPv6Entry>(port, del); }
