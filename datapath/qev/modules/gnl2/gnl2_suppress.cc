// ARP and ND suppression: requests of local VMs answered from the network's
// tables, bindings learnt from what remote endpoints send, held requests
// answered (or sent on) when their binding arrives.
#include <arpa/inet.h>

#include <cstring>

#include "gnl2_arpnd.h"
#include "gnl2_int.h"
#include "gnl2_iptable.h"
#include "gnl2_suppress.h"
#include "ozn_vswitch.h"

uint8_t gnl2ArpSuppressionEnabled = 1;

namespace {

constexpr uint8_t kIsRemote = 0x02, kResent = 0x10;
// The traceflow attribute of a request we send on: its first byte 1 (the
// round's receipt already reported).
constexpr uint64_t kTracedAttr = 1;
constexpr uint32_t kArpLen = OZN_ETH_MIN_FRAME, kTracedNsLen = gnl2sup::kNdLen + GNL2_TF_META_LEN;
// Requests sent on leave room in front for the headers the switch may add.
constexpr uint32_t kResendHeadroom = 50;
constexpr HXK_ReturnStatus kBuildFailed = static_cast<HXK_ReturnStatus>(0xbad0017);

bool Counting() { return gnl2StatsLevel != 0; }
uint32_t Ip4(const uint8_t* b) {
  uint32_t ip;
  std::memcpy(&ip, b, 4);
  return ip;
}
uint8_t NetFlags(const GNL2_Network* n) { return static_cast<uint8_t>(n->networkID >> 24); }

// The first bytes of a frame, wherever they lie.
uint32_t Head(hxk_Pkt* pkt, uint8_t* buf) {
  uint32_t len = std::min(hxk_PktFrameLenGet(pkt), gnl2sup::kFrameBytes);
  if (len == 0 || hxk_PktCopyBytesOut(buf, len, 0, pkt) != HXK_OK) return 0;
  return len;
}

void AddVSwitchEntry(uint32_t portID, const uint8_t* mac, uint32_t networkID) {
  VSwitch_MACEntry e;
  GNL2_Zero(&e);
  e.portID = portID;
  std::memcpy(e.mac, mac, 6);
  e.vni = networkID;
  hxk_ModulePushId(vswitchModuleID, reinterpret_cast<const void*>(&VSwitch_MACEntryAdd), nullptr);
  HXK_ReturnStatus st = VSwitch_MACEntryAdd(&e);
  hxk_ModulePopId();
  if (st != HXK_OK && st != HXK_EALREADY)
    GNL2_LOG(5, "%s: Could not add MAC entry (" GNL2_MACFMT ", %u, %u) to vswitch tbl", hxk_StatusToString(st),
             GNL2_MACARG(mac), portID, networkID);
}

// A frame built from scratch for the network: `fill` writes its `len` bytes
// in place, behind `headroom` bytes allocated with it and pushed into the
// packet's headroom.
template <typename Fill>
HXK_ReturnStatus Build(GNL2_Network* n, uint32_t len, uint8_t flags, const Fill& fill, hxk_Pkt** out,
                       uint32_t headroom = 0) {
  hxk_Pkt* pkt = nullptr;
  if (hxk_PktAlloc(len + headroom, &pkt) != HXK_OK || pkt == nullptr) {
    GNL2_TERR(kBuildFailed, "Failed to allocate pkt");
    return kBuildFailed;
  }
  hxk_PktFrameLenSet(pkt, len + headroom);
  if (headroom != 0 && hxk_PktPushHeadroom(pkt, headroom) != HXK_OK) {
    GNL2_TERR(kBuildFailed, "Failed to allocate pkt");
    hxk_PktRelease(pkt);
    return kBuildFailed;
  }
  fill(hxk_PktFrameMappedPointerGet(pkt));
  hxk_PktVNISet(pkt, n->networkID & GNL2_KEY_VNI_MASK);
  if (GNL2_PktFlagsSet(pkt, GNL2_ATTR_OVERLAY, flags) != HXK_OK) {
    GNL2_TERR(kBuildFailed, "Failed to set GNL2 ID");
    hxk_PktRelease(pkt);
    return kBuildFailed;
  }
  *out = pkt;
  return HXK_OK;
}

// Writes a frame made aside.
auto Copy(const uint8_t* frame, uint32_t len) {
  return [frame, len](uint8_t* to) { std::memcpy(to, frame, len); };
}

// An ARP frame over zeroed bytes: addresses as they travel.
void WriteArp(uint8_t* f, const uint8_t* dst, uint16_t op, const uint8_t* senderMac, const uint8_t* senderIP,
              const uint8_t* targetMac, const uint8_t* targetIP) {
  auto* a = OZN_HdrAt<gnl2sup::ArpFrame>(f);
  std::memcpy(a->eth.dst, dst, OZN_ETH_ALEN);
  std::memcpy(a->eth.src, senderMac, OZN_ETH_ALEN);
  a->eth.type.Set(OZN_ETHERTYPE_ARP);
  a->arp.SetEthIPv4(op);
  std::memcpy(a->arp.sha, senderMac, OZN_ETH_ALEN);
  std::memcpy(a->arp.spa.b, senderIP, 4);
  if (targetMac != nullptr) std::memcpy(a->arp.tha, targetMac, OZN_ETH_ALEN);
  std::memcpy(a->arp.tpa.b, targetIP, 4);
}

void ArpReply(uint8_t* f, const uint8_t* reqMac, const uint8_t* reqIP, const uint8_t* mac, const uint8_t* ip) {
  GNL2_ZeroBytes<kArpLen>(f);
  WriteArp(f, reqMac, OZN_ARP_OP_REPLY, mac, ip, reqMac, reqIP);
}

// A traced request carries its round identifier in bytes 44-59.
void ArpRequestFrame(uint8_t* f, const uint8_t* reqMac, const uint8_t* reqIP, const uint8_t* target,
                     const uint8_t* tfMeta) {
  static constexpr uint8_t kBroadcast[OZN_ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  GNL2_ZeroBytes<kArpLen>(f);
  WriteArp(f, kBroadcast, OZN_ARP_OP_REQUEST, reqMac, reqIP, nullptr, target);
  if (tfMeta != nullptr) std::memcpy(f + kArpLen - GNL2_TF_META_LEN, tfMeta, GNL2_TF_META_LEN);
}

// Over the ICMPv6 message of the payload length the IPv6 header gives.
void Icmp6Checksum(uint8_t* f) {
  auto* n = OZN_HdrAt<gnl2sup::NdFrame>(f);
  n->nd.icmp.checksum.Set(0);
  const uint32_t len = n->ip6.payloadLen.Get();
  uint32_t sum = hxk_NetCsumIPv6Pseudo(n->ip6.src, n->ip6.dst, OZN_IPPROTO_ICMPV6, len);
  n->nd.icmp.checksum.Set(static_cast<uint16_t>(
      ~hxk_NetCsumFold(hxk_NetCsumDataPartial(f + offsetof(gnl2sup::NdFrame, nd), len, sum))));
}

// The IPv6 header of a neighbour discovery message and its type; the rest
// of the frame but the MACs zeroed.
void Ipv6Head(uint8_t* f, const uint8_t* src, const uint8_t* dst, uint8_t type) {
  constexpr uint32_t kFrom = offsetof(gnl2sup::NdFrame, eth.type);
  GNL2_ZeroBytes<gnl2sup::kNdLen - kFrom>(f + kFrom);
  auto* n = OZN_HdrAt<gnl2sup::NdFrame>(f);
  n->eth.type.Set(OZN_ETHERTYPE_IPV6);
  n->ip6.verTcFlow.Set(6u << 28);
  n->ip6.payloadLen.Set(sizeof n->nd + sizeof n->opt);
  n->ip6.nextHeader = OZN_IPPROTO_ICMPV6;
  n->ip6.hopLimit = 255;  // as neighbour discovery requires
  std::memcpy(n->ip6.src, src, 16);
  std::memcpy(n->ip6.dst, dst, 16);
  n->nd.icmp.type = type;
}

void Advertisement(uint8_t* f, const uint8_t* reqMac, const uint8_t* reqIP, const uint8_t* mac, const uint8_t* ip,
                   bool router) {
  auto* n = OZN_HdrAt<gnl2sup::NdFrame>(f);
  std::memcpy(n->eth.dst, reqMac, OZN_ETH_ALEN);
  std::memcpy(n->eth.src, mac, OZN_ETH_ALEN);
  Ipv6Head(f, ip, reqIP, OZN_ICMPV6_NEIGHBOR_ADVERT);
  n->nd.flags.Set((router ? OZN_ND_FLAG_ROUTER : 0) | OZN_ND_FLAG_SOLICITED | OZN_ND_FLAG_OVERRIDE);
  std::memcpy(n->nd.target, ip, 16);
  n->opt.opt.type = OZN_ND_OPT_TARGET_LLADDR;
  n->opt.opt.len = sizeof n->opt / 8;
  std::memcpy(n->opt.mac, mac, OZN_ETH_ALEN);
  Icmp6Checksum(f);
}

// A traced solicitation carries its round identifier after the option, in
// the 16 bytes past kNdLen.
void Solicitation(uint8_t* f, const uint8_t* reqMac, const uint8_t* reqIP, const uint8_t* target,
                  const uint8_t* tfMeta) {
  // To the target's solicited-node group.
  auto* n = OZN_HdrAt<gnl2sup::NdFrame>(f);
  const uint8_t group[6] = {0x33, 0x33, 0xff, target[13], target[14], target[15]};
  std::memcpy(n->eth.dst, group, OZN_ETH_ALEN);
  std::memcpy(n->eth.src, reqMac, OZN_ETH_ALEN);
  uint8_t dst[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, target[13], target[14], target[15]};
  Ipv6Head(f, reqIP, dst, OZN_ICMPV6_NEIGHBOR_SOLICIT);
  std::memcpy(n->nd.target, target, 16);
  n->opt.opt.type = OZN_ND_OPT_SOURCE_LLADDR;
  n->opt.opt.len = sizeof n->opt / 8;
  std::memcpy(n->opt.mac, reqMac, OZN_ETH_ALEN);
  if (tfMeta != nullptr) {
    n->ip6.payloadLen.Set(sizeof n->nd + sizeof n->opt + GNL2_TF_META_LEN);
    std::memcpy(f + gnl2sup::kNdLen, tfMeta, GNL2_TF_META_LEN);
  }
  Icmp6Checksum(f);
}

// Sends an answer to `port`; the answer is remote when its binding came
// from the network's tables.
// The switch learns a remote answer's MAC behind the uplink of the asking
// port's tunnel endpoint, or behind the answer's source without one.
uint32_t RemoteEntryPort(uint32_t port, uint32_t src) {
  uint32_t uplink = 0;
  return GNL2_GetUplinkByPortID(port, &uplink) == HXK_OK ? uplink : src;
}

// A held request's router transmit attribute goes on what answers it.
void SetTxAttr(hxk_Pkt* pkt, uint64_t txAttr) {
  if (txAttr != 0) ozn_PktAttrSet(pkt, GNL2_ATTR_GNR_TX, txAttr);
}

template <typename Fill>
HXK_ReturnStatus Deliver(GNL2_Network* n, uint32_t port, uint32_t srcPort, uint32_t len, const Fill& fill, bool remote,
                         const uint8_t* mac, uint32_t entryPort, uint64_t txAttr = 0) {
  hxk_Pkt* pkt = nullptr;
  HXK_ReturnStatus st = Build(n, len, static_cast<uint8_t>(NetFlags(n) | (remote ? kIsRemote : 0)), fill, &pkt);
  if (st != HXK_OK) return st;
  hxk_PktSrcPortIDSet(pkt, srcPort);
  SetTxAttr(pkt, txAttr);
  AddVSwitchEntry(entryPort, mac, n->networkID);
  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, pkt);
  return hxk_PortOutput(port, &l, 1);
}

// A traced request goes on marked as traced, or not at all: unmarked, its
// round identifier would reach the VMs as part of the frame.
HXK_ReturnStatus Reinject(GNL2_Network* n, uint32_t port, const uint8_t* frame, uint32_t len, const char* tfFailText,
                          uint64_t txAttr) {
  hxk_Pkt* pkt = nullptr;
  HXK_ReturnStatus st =
      Build(n, len, static_cast<uint8_t>(NetFlags(n) | kResent), Copy(frame, len), &pkt, kResendHeadroom);
  if (st != HXK_OK) return st;
  SetTxAttr(pkt, txAttr);
  if (tfFailText != nullptr && (st = ozn_PktAttrSet(pkt, GNL2_ATTR_TRACEFLOW, kTracedAttr)) != HXK_OK) {
    GNL2_TERR(st, "%s", tfFailText);
    hxk_PktRelease(pkt);
    return st;
  }
  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, pkt);
  return hxk_PortInput(port, &l);
}

// A local port that owns the address asked for, copied out so that nothing
// is held while the answer is sent.
struct LocalOwner {
  bool found = false;
  uint32_t portID = 0;
  uint8_t mac[6] = {};
  uint8_t flags = 0;
};

template <class E>
bool FindLocalOwner(GNL2_Port* port, ozn_HashTable* (*table)(GNL2_Instance*), const uint8_t* addr, uint32_t len,
                    LocalOwner* out) {
  GNL2_Instance* in = port->instance;
  if (in == nullptr || port->network == nullptr) return false;
  uint8_t key[20];
  const uint32_t vni = port->network->networkID;
  std::memcpy(key, &vni, 4);
  std::memcpy(key + 4, addr, len);
  hxk_SpinlockReadLock(GNL2_L(port->lock));
  hxk_SpinlockReadLock(GNL2_L(in->ipCacheLock));
  ozn_HashTable* t = table(in);
  if (ozn_HashLink* l = t != nullptr ? ozn_HashFind(t, key) : nullptr) {
    const E* e = static_cast<const E*>(ozn_HashObjectOf(t, l));
    if (e->port != nullptr) {
      out->found = true;
      out->portID = e->port->portID;
      std::memcpy(out->mac, e->port->mac, 6);
      out->flags = e->flags;
    }
  }
  hxk_SpinlockReadUnlock(GNL2_L(in->ipCacheLock));
  hxk_SpinlockReadUnlock(GNL2_L(port->lock));
  return out->found;
}
bool FindLocalOwner(GNL2_Port* port, uint32_t ip, LocalOwner* out) {
  return FindLocalOwner<GNL2_IPEntry>(
      port, [](GNL2_Instance* in) { return in->ipv4Bindings; }, reinterpret_cast<const uint8_t*>(&ip), 4, out);
}
bool FindLocalOwner(GNL2_Port* port, const uint8_t* ip6, LocalOwner* out) {
  return FindLocalOwner<GNL2_IPv6Entry>(
      port, [](GNL2_Instance* in) { return in->ipv6Bindings; }, ip6, 16, out);
}

bool PortMac(GNL2_Port* port, uint8_t* mac) { return hxk_PortGetUnicastAddr(port->portID, mac) == HXK_OK; }

// The round identifier of a traced request the host could answer: its
// answer is observed instead of sent. A whole copy made to find it takes
// the frame's place in the caller's list. Null (logged): answered as any.
const hxk_uint8* TracedMeta(hxk_Pkt* pkt, hxk_PktListIter* it, const char* failText) {
  hxk_Pkt* whole = nullptr;
  const hxk_uint8* meta = GNL2_TFPktMeta(pkt, &whole, failText);
  if (whole != nullptr) hxk_PktListIterReplace(it, whole);
  return meta;
}

// Answers a request of `port` from the network's tables; false lets the
// frame go on.
bool SuppressArp(GNL2_Port* port, hxk_Pkt* pkt, hxk_PktListIter* it, const gnl2sup::Request& r, bool traced) {
  GNL2_Network* n = port->network;
  uint32_t target = 0, reqIP = 0;
  std::memcpy(&target, r.target, 4);
  std::memcpy(&reqIP, r.reqIP, 4);
  uint8_t mac[6];
  LocalOwner local;
  HXK_ReturnStatus st = HXK_OK;
  if (!FindLocalOwner(port, target, &local)) {
    st = GNL2_SwLookupARP(pkt, port, target, reqIP, r.reqMac, mac, traced);
    if (st == HXK_WOULD_BLOCK || st == HXK_EALREADY) return true;
    if (st != HXK_OK) return false;
  } else {
    std::memcpy(mac, local.mac, 6);
  }
  if (traced) {
    if (const hxk_uint8* meta = TracedMeta(pkt, it, "ARP suppression failedto get TF metadata")) {
      GNL2TFARPSuppress(meta, n, port->portID, target, mac,
                        local.found ? GNL2_TF_FROM_PORT_TABLE : GNL2_TF_FROM_SWITCH_TABLE);
      return true;
    }
  }
  if (port->hxknic == nullptr) return false;
  if (Counting()) ++n->instance->suppress.arpAnswered;
  // The reply is written straight into its packet.
  auto reply = [&](uint8_t* f) { ArpReply(f, r.reqMac, r.reqIP, mac, r.target); };
  const bool remote = !local.found;
  const uint32_t src = remote ? port->hxknic->portID : local.portID;
  const uint32_t entryPort = remote ? RemoteEntryPort(port->portID, src) : local.portID;
  if ((st = Deliver(n, port->portID, src, 60, reply, remote, mac, entryPort)) != HXK_OK) {
    GNL2_ERR(st, "Failed to send ARP response pkt");
    ++n->instance->suppress.arpSendFails;
  }
  return true;
}

bool SuppressNd(GNL2_Port* port, hxk_Pkt* pkt, hxk_PktListIter* it, const gnl2sup::Request& r, bool traced) {
  GNL2_Network* n = port->network;
  uint8_t mac[6];
  LocalOwner local;
  HXK_ReturnStatus st = HXK_OK;
  if (!FindLocalOwner(port, r.target, &local)) {
    st = GNL2_SwLookupND(pkt, port, r.target, r.reqIP, r.reqMac, mac, traced);
    if (st == HXK_WOULD_BLOCK || st == HXK_EALREADY) return true;
    if (st != HXK_OK) return false;
  } else {
    // A static (router) address is ours to answer only with ND suppression on.
    if ((local.flags & GNL2_IP_STATIC) && !n->instance->ndSuppression) return false;
    std::memcpy(mac, local.mac, 6);
  }
  if (traced) {
    const char* failText =
        local.found ? "NS suppression failed to get TF metadata" : "ND suppression failed to get TF metadata";
    if (const hxk_uint8* meta = TracedMeta(pkt, it, failText)) {
      GNL2TFNDSuppress(meta, n, port->portID, r.target, mac,
                       local.found ? GNL2_TF_FROM_PORT_TABLE : GNL2_TF_FROM_SWITCH_TABLE);
      return true;
    }
  }
  if (port->hxknic == nullptr) return false;
  if (Counting()) ++n->instance->suppress.nsAnswered;
  uint8_t f[gnl2sup::kNdLen];
  Advertisement(f, r.reqMac, r.reqIP, mac, r.target, local.found && (local.flags & GNL2_IP_STATIC));
  const bool remote = !local.found;
  const uint32_t src = remote ? port->hxknic->portID : local.portID;
  const uint32_t entryPort = remote ? RemoteEntryPort(port->portID, src) : local.portID;
  if ((st = Deliver(n, port->portID, src, sizeof f, Copy(f, sizeof f), remote, mac, entryPort)) != HXK_OK) {
    GNL2_ERR(st, "Failed to send NA response pkt");
    ++n->instance->suppress.naSendFails;
  }
  return true;
}

// What becomes of the requests held for an address once it is learnt.
enum class Held { kAnswer, kResend, kRelease };

// Answers, sends on or only lets go the requests held for an address.
// While a round is open a traced request is observed instead of answered,
// and sent on traced.
void AnswerWaiters(GNL2_Network* n, GNL2_ArpWaiter* list, const uint8_t* ip, const uint8_t* mac, bool nd, Held what,
                   bool tfActive) {
  for (GNL2_ArpWaiter* w = list; w != nullptr && what != Held::kRelease; w = w->next) {
    uint8_t f[kTracedNsLen];
    const uint8_t* tfMeta = tfActive ? w->tfMeta : nullptr;
    HXK_ReturnStatus st = HXK_OK;
    if (what == Held::kResend) {
      if (Counting()) ++(nd ? n->instance->suppress.nsResent : n->instance->suppress.arpResent);
      if (tfMeta != nullptr) GNL2TFResendObsv(tfMeta, n, w->portID, nd);
      uint32_t len = kArpLen;
      const char* tfFailText = nullptr;
      if (nd) {
        Solicitation(f, w->mac, w->ip, ip, tfMeta);
        len = tfMeta != nullptr ? kTracedNsLen : gnl2sup::kNdLen;
        if (tfMeta != nullptr) tfFailText = "Failed to set traceflow attribute for NS";
      } else {
        ArpRequestFrame(f, w->mac, w->ip, ip, tfMeta);
        if (tfMeta != nullptr) tfFailText = "Failed to set traceflow attribute for ARP request";
      }
      if ((st = Reinject(n, w->portID, f, len, tfFailText, w->txAttr)) != HXK_OK) {
        if (nd) GNL2_ERR(st, "Failed to resend ND request pkt");
        else GNL2_ERR(st, "Failed to resend ARP request pkt");
        ++(nd ? n->instance->suppress.nsResendFails : n->instance->suppress.arpResendFails);
      }
      continue;
    }
    if (tfMeta != nullptr) {
      if (nd) GNL2TFNDSuppress(tfMeta, n, w->portID, ip, mac, GNL2_TF_FROM_BINDING);
      else GNL2TFARPSuppress(tfMeta, n, w->portID, Ip4(ip), mac, GNL2_TF_FROM_BINDING);
      continue;
    }
    GNL2_Port* port = GNL2_GetPortFromNcsByPortID(w->portID);
    // A request whose port has gone goes unanswered.
    if (port == nullptr || port->hxknic == nullptr) continue;
    if (Counting()) ++(nd ? n->instance->suppress.nsAnswered : n->instance->suppress.arpAnswered);
    const uint32_t len = nd ? gnl2sup::kNdLen : kArpLen;
    if (nd) Advertisement(f, w->mac, w->ip, mac, ip, false);
    else ArpReply(f, w->mac, w->ip, mac, ip);
    const uint32_t src = port->hxknic->portID;
    if ((st = Deliver(n, w->portID, src, len, Copy(f, len), true, mac, RemoteEntryPort(w->portID, src),
                      w->txAttr)) != HXK_OK) {
      if (nd) GNL2_ERR(st, "Failed to send NA response pkt");
      else GNL2_ERR(st, "Failed to send ARP response pkt");
      ++(nd ? n->instance->suppress.naSendFails : n->instance->suppress.arpSendFails);
    }
  }
  GNL2_FreeWaiters(list, nd);
}

HXK_ReturnStatus UpdateND(GNL2_Network* n, const uint8_t* ip, const uint8_t* mac, uint32_t kind, Held what) {
  const bool tfActive = GNL2_TraceflowActive();
  GNL2_ArpWaiter* waiters = nullptr;
  HXK_ReturnStatus st = GNL2_SwLearnND(n, ip, mac, kind, &waiters);
  if (waiters == nullptr) return st;
  AnswerWaiters(n, waiters, ip, mac, true, what, tfActive);
  return HXK_OK;
}

void LogRefusal(const gnl2sup::Binding& b) {
  using gnl2sup::Refusal;
  uint32_t ip4 = 0;
  std::memcpy(&ip4, b.ip, 4);
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b.ip[2 * i] << 8 | b.ip[2 * i + 1]);
  const HXK_ReturnStatus st = static_cast<HXK_ReturnStatus>(0xbad0007);
  switch (b.why) {
    case Refusal::kNone: break;
    case Refusal::kInvalidChecked: GNL2_TERR(st, "%s for invalid IP[" GNL2_IPFMT "]", b.what, GNL2_IPARG(ip4)); break;
    case Refusal::kNotBroadcast: GNL2_TERR(st, "Non-broadcast %s for [" GNL2_IPFMT "]", b.what, GNL2_IPARG(ip4)); break;
    case Refusal::kInvalidSender:
      GNL2_TERR(st, "%s with invalid src IP[" GNL2_IPFMT "]", b.what, GNL2_IPARG(ip4));
      break;
    case Refusal::kGroupSender:
      GNL2_TERR(st, "Non-unicast source MAC of %s for [" GNL2_IPFMT "]", b.what, GNL2_IPARG(ip4));
      break;
    case Refusal::kSolicitedNA:
      GNL2_TERR(st, "Ignoring solicited NA pkt- %hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx", w[0], w[1], w[2], w[3], w[4], w[5],
                w[6], w[7]);
      break;
    case Refusal::kBadTarget:
      GNL2_TERR(st, "Multicast or Zero target Addr %hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx", w[0], w[1], w[2], w[3], w[4],
                w[5], w[6], w[7]);
      break;
  }
}

}  // namespace

bool GNL2_CPPreInputPkt(GNL2_Port* port, hxk_Pkt* pkt, hxk_PktListIter* it, uint32_t attrFlags, bool traced) {
  GNL2_Network* n = port->network;
  if (n == nullptr || !GNL2_CPIsARPProxyEnabled(n) || (attrFlags & 1) || !gnl2ArpSuppressionEnabled ||
      hxk_PktVlanIDGet(pkt) != 0)
    return true;
  uint32_t mapped = std::min(hxk_PktFrameLenGet(pkt), hxk_PktFrameMappedLenGet(pkt));
  if (mapped <= 13) {
    GNL2_TERR(static_cast<HXK_ReturnStatus>(0xbad0007), "Frame mapped len too short:%d", int(mapped));
    return true;
  }
  // The bytes read in place when mapped, else copied out.
  uint8_t copy[gnl2sup::kFrameBytes];
  uint32_t len = std::min(hxk_PktFrameLenGet(pkt), gnl2sup::kFrameBytes);
  const uint8_t* f = static_cast<const uint8_t*>(hxk_PktFrameMappedPointerGet(pkt));
  if (mapped < len) {
    len = Head(pkt, copy);
    f = copy;
  }
  uint8_t portMac[6];
  gnl2sup::Request r;
  uint8_t type = 0;
  if (gnl2sup::IsNeighbourDiscovery(f, len, &type) && type == OZN_ICMPV6_NEIGHBOR_SOLICIT) {
    if (!PortMac(port, portMac) || !gnl2sup::AnswerableSolicitation(f, len, portMac, &r)) return true;
    return !SuppressNd(port, pkt, it, r, traced && GNL2_TraceflowActive());
  }
  if (len < gnl2sup::kArpLen || OZN_HdrAt<OZN_EthHdr>(f)->type.Get() != OZN_ETHERTYPE_ARP) return true;
  if (!PortMac(port, portMac) || !gnl2sup::AnswerableArpRequest(f, len, portMac, &r)) return true;
  return !SuppressArp(port, pkt, it, r, traced && GNL2_TraceflowActive());
}

void GNL2_CPPostDecapPkt(GNL2_Network* n, GNL2_Hxknic*, hxk_Pkt* pkt) {
  if (!GNL2_CPIsARPProxyEnabled(n)) return;
  uint8_t f[gnl2sup::kFrameBytes];
  uint32_t len = Head(pkt, f);
  uint8_t type = 0;
  if (gnl2sup::IsNeighbourDiscovery(f, len, &type)) GNL2LearnNDRequest(n, pkt);
  else GNL2LearnARPRequest(n, pkt);
}

bool GNL2LearnARPRequest(GNL2_Network* n, hxk_Pkt* pkt) {
  uint8_t f[gnl2sup::kFrameBytes];
  gnl2sup::Binding b;
  if (gnl2sup::LearnableArp(f, Head(pkt, f), &b) != gnl2sup::Learn::kArp) {
    LogRefusal(b);
    return true;
  }
  uint32_t ip = 0;
  std::memcpy(&ip, b.ip, 4);
  GNL2_CPUpdateARPEntry(n, ip, b.mac, 2);
  return true;
}

bool GNL2LearnNDRequest(GNL2_Network* n, hxk_Pkt* pkt) {
  uint8_t f[gnl2sup::kFrameBytes];
  gnl2sup::Binding b;
  if (gnl2sup::LearnableNd(f, Head(pkt, f), &b) != gnl2sup::Learn::kNd) {
    LogRefusal(b);
    return true;
  }
  GNL2_DPUpdateNDEntry(n, b.ip, b.mac, 2);
  return true;
}

HXK_ReturnStatus GNL2_CPUpdateARPEntry(GNL2_Network* n, uint32_t ip, const uint8_t* mac, uint32_t kind) {
  const bool tfActive = GNL2_TraceflowActive();
  GNL2_ArpWaiter* waiters = nullptr;
  HXK_ReturnStatus st = GNL2_SwLearnARP(n, ip, mac, kind, &waiters);
  if (waiters == nullptr) return st;
  AnswerWaiters(n, waiters, GNL2_IPBytes(ip), mac, false, kind == 1 ? Held::kResend : Held::kAnswer, tfActive);
  return HXK_OK;
}

// Whatever the kind, the waiters are answered.
HXK_ReturnStatus GNL2_DPUpdateNDEntry(GNL2_Network* n, const uint8_t* ip, const uint8_t* mac, uint32_t kind) {
  return UpdateND(n, ip, mac, kind, Held::kAnswer);
}

// Kind 1 sends the waiters on; any other kind only lets them go.
HXK_ReturnStatus GNL2_CPUpdateNDEntry(GNL2_Network* n, const uint8_t* ip, const uint8_t* mac, uint32_t kind) {
  return UpdateND(n, ip, mac, kind, kind == 1 ? Held::kResend : Held::kRelease);
}
