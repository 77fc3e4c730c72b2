// Portset classes, the port life cycle a class sees, per-port facts read on
// the frame path, uplinks, LAGs and deferred input (hxk/portset_class.h,
// hxk/uplink.h).
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hxk/event.h"
#include "hxk/pkt_host.h"
#include "hxk/port_overlay_filter.h"
#include "hxk/log.h"
#include "hxk/module.h"
#include "hxk/rcu.h"
#include "platform/hxknet/pkt_internal.h"
#include "hxk/util.h"
#include "platform/hxk/host.h"
#include "platform/hxknet/class_hooks.h"
#include "platform/hxknet/pkt_internal.h"

namespace hxk::net {
namespace {

static_assert(sizeof(hxk_EthFRP) == 212);
static_assert(offsetof(hxk_LACPLagEvent, lagLinkStatus) == 0x4c && offsetof(hxk_LACPLagEvent, portID) == 0x50 &&
              offsetof(hxk_LACPLagEvent, uplinkName) == 0x54 && offsetof(hxk_LACPLagEvent, portLinkStatus) == 0x74 &&
              offsetof(hxk_LACPLagEvent, eventType) == 0x78 && offsetof(hxk_LACPLagEvent, uplink) == 0x80);

// Events this layer and the switch modules post and follow, registered by
// the platform so that every module may subscribe before any other loads.
const char* const kEvents[] = {HXK_PORT_EVENT_FILL_VLAN_FILTER,
                               HXK_PORT_EVENT_FILL_VXLAN_FILTER,
                               "port.mac.change",
                               "port.quarmd.mac.change",
                               "port.vlanid.change",
                               "port.team.output.uplink.change",
                               "port.team.policy.change",
                               "portset.heartbeat.activate",
                               "portset.heartbeat.deactivate",
                               "portset.heartbeat.uplink.state.change",
                               "portset.vswitch.hotswap",
                               "portset.marrow.port.state.change",
                               "portset.vswitch.update.reversefilter"};

}  // namespace

struct LagFacts {
  std::string name;
  uint32_t id = 0;
  bool up = true;
  uint8_t* ncsBlock = nullptr;  // 80 bytes under HXK_LACP_LAG_NCS_CLIENT
};

// What the class layer knows of a port. Published in a process-wide table
// (port ids are never reused) so the frame path finds it without a lock;
// owned by the class layer until the port goes and by the port's views,
// so a batch holding one counts on it after the port went.
struct PortExtra {
  hxk_PortID id = 0;
  hxk_Portset* ps = nullptr;
  std::atomic<void*> priv{nullptr};
  std::atomic<uint32_t> flags{0};
  std::atomic<bool> classBlock{false};
  std::atomic<uint64_t> stats[2][8] = {};
  std::atomic<uint64_t> chainEntered[2] = {};
  std::atomic<uint32_t> changes{0};
  // hxk_PortGetUnicastAddr's answer, asked per frame: the address in the low
  // 48 bits and bit 48 when there is one; written under mu (UpdateUnicast).
  std::atomic<uint64_t> unicast{0};
  // Below: under mu.
  std::mutex mu;
  PortOptions options;
  bool hasFrp = false;
  hxk_EthFRP frp{};
  bool hasAnswer = false;
  hxk_EthFRP answer{};
  bool connected = false;  // to the class
  bool enabled = false;
  bool linkUp = true;
  bool hasRxFilter = false;
  uint16_t rxVlan = 0;
  bool hasOverlayFilter = false;
  hxk_PortRxOverlayFilter overlayFilter{};
  std::vector<uint8_t> vlanFilter;
  std::set<uint32_t> services;
  std::vector<PTOp> ptOps;  // an uplink's, until taken
  std::vector<UplinkPortFilter> portFilters;
  hxk_PortID lagPort = 0;  // the LAG this uplink is a member of
  bool memberUp = false;
  std::unique_ptr<LagFacts> lag;  // a LAG port
};

namespace {

class PortTable {
 public:
  PortExtra* Find(hxk_PortID id) {
    uint64_t i = uint64_t(id) - 0x4000001u;
    if (i < kChunks * kChunk) {
      std::atomic<PortExtra*>* chunk = chunks_[i / kChunk].load(std::memory_order_acquire);
      if (chunk == nullptr) return nullptr;
      PortExtra* e = chunk[i % kChunk].load(std::memory_order_acquire);
      return e && e->id == id ? e : nullptr;
    }
    std::lock_guard<std::mutex> g(mu_);
    auto it = overflow_.find(id);
    return it == overflow_.end() ? nullptr : it->second;
  }
  void Publish(hxk_PortID id, PortExtra* e) {
    uint64_t i = uint64_t(id) - 0x4000001u;
    std::lock_guard<std::mutex> g(mu_);
    if (i >= kChunks * kChunk) {
      overflow_[id] = e;
      return;
    }
    std::atomic<PortExtra*>* chunk = chunks_[i / kChunk].load(std::memory_order_acquire);
    if (chunk == nullptr) {
      chunk = new std::atomic<PortExtra*>[kChunk]();
      chunks_[i / kChunk].store(chunk, std::memory_order_release);
    }
    chunk[i % kChunk].store(e, std::memory_order_release);
  }
  void Unpublish(hxk_PortID id) {
    uint64_t i = uint64_t(id) - 0x4000001u;
    std::lock_guard<std::mutex> g(mu_);
    if (i >= kChunks * kChunk) {
      overflow_.erase(id);
      return;
    }
    if (std::atomic<PortExtra*>* chunk = chunks_[i / kChunk].load()) chunk[i % kChunk].store(nullptr);
  }

 private:
  static constexpr uint64_t kChunk = 1024, kChunks = 4096;
  std::atomic<std::atomic<PortExtra*>*> chunks_[kChunks] = {};
  std::mutex mu_;
  std::unordered_map<hxk_PortID, PortExtra*> overflow_;
};

PortTable& Table() {
  static PortTable* table = new PortTable;  // lives as long as the process
  return *table;
}

struct PsClass {
  hxk_Portset* ps = nullptr;
  PortsetOptions facts;
  std::atomic<const hxk_PortsetOps*> ops{nullptr};
  std::atomic<void*> priv{nullptr};
  std::atomic<hxk_ModuleID> module{0};
  bool active = false;  // under ClassState::mu
  hxk_PortID mgmt = 0;
};

struct ClassReg {
  std::string name;
  hxk_PortsetActivateFn fn;
  hxk_ModuleID module;
};

constexpr size_t kMgmtInputKept = 4096;

struct Deferred {
  hxk_PortID port;
  hxk_PktList list;
  uint64_t seq;
};

// One per host.
struct ClassState {
  explicit ClassState(Host& h) : host(&h) {
    hxk_ModulePushId(0, this, nullptr);
    for (const char* e : kEvents) hxk_NetEventRegister(e);
    hxk_RCUDomainCreateProps rp{};
    hxk_NameInitialize(&rp.name, "netDispatch");
    hxk_RCUDomainCreate(&rp, &rcu);
    hxk_NCSClientProps np{};
    np.name = HXK_LACP_LAG_NCS_CLIENT;
    np.type = HXK_NCS_TYPE_PORT;
    np.remove = [](hxk_NCSClient, uint64_t data) { delete[] reinterpret_cast<uint8_t*>(data); };
    hxk_NCSRegisterClient(&np, &lagNcs);
    hxk_ModulePopId();
  }
  ~ClassState() {
    {
      std::lock_guard<std::mutex> g(qmu);
      stop = true;
      qcv.notify_all();
    }
    if (worker.joinable()) worker.join();
    for (auto& d : queue) hxk_PktListReleaseAllPkts(&d.list);
    for (hxk_PortID id : ports) Table().Unpublish(id);
    if (rcu) hxk_RCUDomainDestroy(rcu);
  }
  Host* host;
  std::mutex mu;
  std::vector<ClassReg> classes;
  std::map<hxk_Portset*, std::unique_ptr<PsClass>> portsets;
  // Class data of portsets being destroyed, kept until their holders let go.
  std::map<hxk_Portset*, std::unique_ptr<PsClass>> dying;
  std::map<hxk_PortID, hxk_Portset*> mgmt;
  std::set<hxk_PortID> ports;
  std::map<hxk_PortID, std::shared_ptr<PortExtra>> owned;  // the class layer's hold
  std::map<std::string, LagFacts> pendingLags;
  hxk_RCUDomain rcu = nullptr;
  hxk_NCSClient lagNcs = 0;
  // Deferred input.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Deferred> queue;
  uint64_t queued = 0, done = 0;
  bool stop = false;
  std::thread worker;
  // The latest frames put in through a management port.
  std::deque<MgmtFrame> mgmtInput;
};

ClassState* CS() {
  Host* h = Host::Current();
  return h ? &h->service<ClassState>() : nullptr;
}

PsClass* Of(hxk_Portset* ps) {
  return ps ? static_cast<PsClass*>(PortsetClassSlot(ps)->load(std::memory_order_acquire)) : nullptr;
}

PsClass* OfPort(hxk_PortID port) {
  PortExtra* e = Table().Find(port);
  return e ? Of(e->ps) : nullptr;
}

// A class operation: the portset held exclusively, run as the class module.
class Op {
 public:
  explicit Op(PsClass* pc) : pc_(pc) {
    AcquirePortset(pc->ps, true);
    hxk_ModulePushId(pc->module.load(), pc, nullptr);
  }
  ~Op() {
    hxk_ModulePopId();
    ReleasePortset(pc_->ps);
  }
  const hxk_PortsetOps* ops() const { return pc_->ops.load(); }

 private:
  PsClass* pc_;
};

void Barrier() {
  if (ClassState* cs = CS(); cs && cs->rcu) hxk_RCUDomainBarrier(cs->rcu);
}

// Kinds of destination: 0 unicast, 1 multicast, 2 broadcast.
// Counting runs on every batch both ways: the packet is read in place.
inline uint32_t Kind(const hxk_Pkt* p) {
  uint8_t dst[6];
  const hxk::net::internal::Seg& s = p->segs.front();
  if (s.len >= 6) {
    std::memcpy(dst, s.buf->data + s.off, 6);
  } else if (hxk::net::internal::FrameLen(p) >= 6) {
    hxk::net::internal::CopyOut(p, 0, 6, dst);
  } else {
    return 0;
  }
  static const uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  if (std::memcmp(dst, kBcast, 6) == 0) return 2;
  return dst[0] & 1;
}

hxk_EthFRP DefaultFrp(const PortOptions& o) {
  bool vnic = o.clientType == HXK_PORT_CLIENT_VNIC || o.clientType == HXK_PORT_CLIENT_CONTAINER;
  static const std::array<uint8_t, 6> kZero{};
  if (!vnic || o.mac == kZero) return hxk_EthFRP{};
  return GuestReceiveFilter(o.mac);
}

// Tells an enabled class port its receive filter and link state.
void TellPortFacts(PsClass* pc, PortExtra* e, const hxk_PortsetOps* ops) {
  hxk_EthFRP frp{}, last{};
  bool tellFrp = false, tellLink = false, up = false;
  {
    std::lock_guard<std::mutex> g(e->mu);
    if (!e->enabled) return;
    tellFrp = e->hasFrp;
    frp = e->frp;
    if (e->hasAnswer) last = e->answer;
    tellLink = e->options.uplink;
    up = e->linkUp;
  }
  if (ops == nullptr || ops->portUpdate == nullptr) return;
  if (tellFrp) {
    hxk_EthFRP rec[2] = {frp, last};
    HXK_ReturnStatus st = ops->portUpdate(pc->ps, e->id, HXK_PORT_UPDATE_ETH_FRP, rec);
    std::lock_guard<std::mutex> g(e->mu);
    if (st == HXK_OK) {
      e->answer = rec[1];
      e->hasAnswer = true;
    }
  }
  if (tellLink) {
    uint32_t state = up ? HXK_PORT_LINK_STATE_UP : HXK_PORT_LINK_STATE_DOWN;
    ops->portUpdate(pc->ps, e->id, HXK_PORT_UPDATE_LINK, &state);
  }
}

HXK_ReturnStatus EnableLocked(PsClass* pc, PortExtra* e, const hxk_PortsetOps* ops) {
  if (ops == nullptr || ops->portEnable == nullptr) return HXK_OK;
  HXK_ReturnStatus st = ops->portEnable(pc->ps, e->id);
  if (st != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING, "port 0x%x of %s: enable failed: %s", e->id,
                   hxk_PortsetName(pc->ps), hxk_StatusToString(st));
    return st;
  }
  {
    std::lock_guard<std::mutex> g(e->mu);
    e->enabled = true;
  }
  TellPortFacts(pc, e, ops);
  return HXK_OK;
}

void DisableLocked(PsClass* pc, PortExtra* e, const hxk_PortsetOps* ops) {
  bool was;
  {
    std::lock_guard<std::mutex> g(e->mu);
    was = e->enabled;
    e->enabled = false;
  }
  if (was && ops && ops->portDisable) ops->portDisable(pc->ps, e->id);
}

// Connects (and enables) a port to its portset's active class.
bool ConnectToClass(PsClass* pc, PortExtra* e) {
  Op op(pc);
  const hxk_PortsetOps* ops = op.ops();
  if (ops == nullptr) return true;
  e->classBlock = true;
  if (ops->portConnect) {
    HXK_ReturnStatus st = ops->portConnect(pc->ps, e->id);
    if (st != HXK_OK) {
      hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING, "port 0x%x of %s: connect refused: %s", e->id,
                     hxk_PortsetName(pc->ps), hxk_StatusToString(st));
      return false;
    }
  }
  bool enable;
  {
    std::lock_guard<std::mutex> g(e->mu);
    e->connected = true;
    enable = e->options.enabled;
  }
  if (enable) EnableLocked(pc, e, ops);
  return true;
}

void DisconnectFromClass(PsClass* pc, PortExtra* e) {
  Op op(pc);
  const hxk_PortsetOps* ops = op.ops();
  DisableLocked(pc, e, ops);
  bool was;
  {
    std::lock_guard<std::mutex> g(e->mu);
    was = e->connected;
    e->connected = false;
  }
  // No frame enters from it any more; those being switched now may still
  // reach the port's class data.
  e->classBlock = true;
  Barrier();
  if (was && ops && ops->portDisconnect) ops->portDisconnect(pc->ps, e->id);
  e->priv = nullptr;
}

std::vector<PortExtra*> PortsOf(hxk_Portset* ps) {
  std::vector<PortExtra*> out;
  hxk_PortsetForAllPorts(
      ps,
      [](hxk_Portset*, hxk_PortID port, void* data) -> HXK_ReturnStatus {
        if (PortExtra* e = Table().Find(port)) static_cast<std::vector<PortExtra*>*>(data)->push_back(e);
        return HXK_OK;
      },
      &out);
  return out;
}

void Activate(PsClass* pc, const ClassReg& reg) {
  HXK_ReturnStatus st;
  {
    pc->module = reg.module;
    Op op(pc);
    st = reg.fn(pc->ps);
    if (st != HXK_OK) {
      if (const hxk_PortsetOps* ops = pc->ops.load(); ops && ops->deactivate) ops->deactivate(pc->ps);
      pc->ops = nullptr;
      pc->priv = nullptr;
    }
  }
  if (st != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING, "portset %s: activation by class %s failed: %s",
                   hxk_PortsetName(pc->ps), reg.name.c_str(), hxk_StatusToString(st));
    return;
  }
  if (ClassState* cs = CS()) {
    std::lock_guard<std::mutex> g(cs->mu);
    pc->active = true;
  }
  for (PortExtra* e : PortsOf(pc->ps)) ConnectToClass(pc, e);
}

void Deactivate(PsClass* pc) {
  for (PortExtra* e : PortsOf(pc->ps)) DisconnectFromClass(pc, e);
  {
    Op op(pc);
    if (const hxk_PortsetOps* ops = op.ops(); ops && ops->deactivate) ops->deactivate(pc->ps);
    pc->ops = nullptr;
    pc->priv = nullptr;
  }
  Barrier();
  if (ClassState* cs = CS()) {
    std::lock_guard<std::mutex> g(cs->mu);
    pc->active = false;
  }
}

void DeferredWorld(ClassState* cs) {
  Host::Scope scope(*cs->host);
  std::unique_lock<std::mutex> lk(cs->qmu);
  for (;;) {
    cs->qcv.wait(lk, [&] { return cs->stop || !cs->queue.empty(); });
    if (cs->stop) return;
    Deferred d = cs->queue.front();
    cs->queue.pop_front();
    lk.unlock();
    // Queued from inside a port operation, which may still be readying the
    // ports these frames go to: they enter once it is done.
    hxk_Portset* ps = nullptr;
    if (cls::MgmtPortset(d.port) != nullptr) {
      // A management port has no client and no chains: what is put in
      // through it is switched at once, as its input, with the portset
      // held so that it stays while its class switches the frames.
      if (hxk_PortsetAcquireByPortID(d.port, 0, &ps) == HXK_OK) {
        const cls::InputSection section;
        cls::Dispatch(ps, d.port, &d.list);
        hxk_PortsetRelease(ps);
      }
    } else {
      if (hxk_PortsetAcquireByPortID(d.port, 0, &ps) == HXK_OK) hxk_PortsetRelease(ps);
      hxk_PortInput(d.port, &d.list);
    }
    hxk_PktListReleaseAllPkts(&d.list);
    lk.lock();
    cs->done = d.seq;
    cs->qcv.notify_all();
  }
}

PortExtra* Extra(hxk_PortID port) { return Table().Find(port); }

// The filter's unicast address when it has one, else the port's own.
void UpdateUnicast(PortExtra* e) {
  static const uint8_t kZero[6] = {};
  const uint8_t* mac = nullptr;
  if (e->hasFrp && std::memcmp(e->frp.unicastAddr, kZero, 6) != 0) mac = e->frp.unicastAddr;
  else if (std::memcmp(e->options.mac.data(), kZero, 6) != 0) mac = e->options.mac.data();
  uint64_t v = 0;
  if (mac != nullptr) {
    v = uint64_t(1) << 48;
    for (int i = 0; i < 6; ++i) v |= uint64_t(mac[i]) << (8 * i);
  }
  e->unicast.store(v, std::memory_order_release);
}

void PostLacp(hxk_Portset* ps, uint32_t type, PortExtra* lag, PortExtra* member) {
  hxk_LACPLagEvent ev{};
  ev.version = 1;
  ev.eventType = type;
  hxk_UplinkRef ref{member ? member->id : 0};
  if (lag) {
    std::lock_guard<std::mutex> g(lag->mu);
    ev.lagId = lag->lag->id;
    hxk_Snprintf(ev.lagName, sizeof ev.lagName, "%s", lag->lag->name.c_str());
    ev.lagLinkStatus = lag->lag->up ? HXK_LACP_LINK_UP : HXK_LACP_LINK_DOWN;
  }
  if (member) {
    std::lock_guard<std::mutex> g(member->mu);
    ev.portID = member->id;
    hxk_Snprintf(ev.uplinkName, sizeof ev.uplinkName, "%s", member->options.name.c_str());
    ev.portLinkStatus = member->memberUp ? HXK_LACP_LINK_UP : HXK_LACP_LINK_DOWN;
    ev.uplink = &ref;
  }
  hxk_NetEventPortsetEventPost(ps, HXK_PORTSET_EVENT_LACP_LAG, &ev);
}

void WriteLagBlock(PortExtra* lag) {
  LagFacts& f = *lag->lag;
  if (f.ncsBlock == nullptr) return;
  std::memcpy(f.ncsBlock + 4, &f.id, 4);
  hxk_Snprintf(reinterpret_cast<char*>(f.ncsBlock + 8), 65, "%s", f.name.c_str());
  uint32_t st = f.up ? HXK_LACP_LINK_UP : HXK_LACP_LINK_DOWN;
  std::memcpy(f.ncsBlock + 0x4c, &st, 4);
}

// A LAG port hands each frame to a member uplink whose link is up, chosen
// by the frame's addresses, as the LACP service does.
class LagBackend : public Backend {
 public:
  void Write(hxk_PortID port, hxk_PktList* list) override {
    std::vector<hxk_PortID> members;
    {
      // A send from outside any input reads the members' records while
      // members may go: their removal waits for the section.
      const cls::InputSection section;
      PortExtra* self = Extra(port);
      for (PortExtra* e : PortsOf(self ? self->ps : nullptr)) {
        std::lock_guard<std::mutex> g(e->mu);
        if (e->lagPort == port && e->memberUp) members.push_back(e->id);
      }
    }
    if (members.empty()) {
      hxk_PktListReleaseAllPkts(list);
      return;
    }
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
      uint8_t a[12] = {};
      hxk_PktCopyBytesOut(a, 12, 0, p);
      uint32_t h = 0;
      for (uint8_t b : a) h = h * 31 + b;
      hxk_PktList one;
      hxk_PktListInit(&one);
      hxk_PktListAppendPkt(&one, p);
      hxk_PortOutput(members[h % members.size()], &one, 1);
      hxk_PktListReleaseAllPkts(&one);
    }
  }
};

}  // namespace

hxk_EthFRP GuestReceiveFilter(const std::array<uint8_t, 6>& mac) {
  hxk_EthFRP f{};
  f.flags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST | HXK_ETH_FILTER_MULTICAST;
  std::memcpy(f.unicastAddr, mac.data(), 6);
  const uint8_t groups[3][6] = {{0x01, 0x00, 0x5e, 0, 0, 1}, {0x33, 0x33, 0, 0, 0, 1}, {0x33, 0x33, 0xff, mac[3], mac[4], mac[5]}};
  std::memcpy(f.multicastAddrs, groups, sizeof groups);
  f.multicastCount = 3;
  return f;
}

namespace cls {

void OnPortsetCreated(hxk_Portset* ps, const PortsetOptions& options) {
  ClassState* cs = CS();
  if (cs == nullptr) return;
  auto owned = std::make_unique<PsClass>();
  PsClass* pc = owned.get();
  pc->ps = ps;
  pc->facts = options;
  if (pc->facts.gnsClassName.empty()) pc->facts.gnsClassName = options.className;
  std::optional<ClassReg> reg;
  {
    std::lock_guard<std::mutex> g(cs->mu);
    cs->portsets[ps] = std::move(owned);
    for (auto& r : cs->classes)
      if (r.name == options.className) reg = r;
  }
  PortsetClassSlot(ps)->store(pc, std::memory_order_release);
  if (reg) Activate(pc, *reg);
}

void OnPortsetSwitchChanged(hxk_Portset* ps, const PortsetOptions& facts) {
  ClassState* cs = CS();
  PsClass* pc = Of(ps);
  if (cs == nullptr || pc == nullptr) return;
  std::lock_guard<std::mutex> g(cs->mu);
  pc->facts.gnsId = facts.gnsId;
  pc->facts.alias = facts.alias;
  pc->facts.version = facts.version;
  pc->facts.gnsClassName = facts.gnsClassName.empty() ? pc->facts.className : facts.gnsClassName;
}

void OnPortsetDestroying(hxk_Portset* ps) {
  ClassState* cs = CS();
  PsClass* pc = Of(ps);
  if (cs == nullptr || pc == nullptr) return;
  bool active;
  {
    std::lock_guard<std::mutex> g(cs->mu);
    active = pc->active;
  }
  if (active) Deactivate(pc);
  PortsetClassSlot(ps)->store(nullptr);
  std::lock_guard<std::mutex> g(cs->mu);
  if (pc->mgmt) cs->mgmt.erase(pc->mgmt);
  auto it = cs->portsets.find(ps);
  if (it == cs->portsets.end()) return;
  cs->dying[ps] = std::move(it->second);
  cs->portsets.erase(it);
}

void OnPortsetDestroyed(hxk_Portset* ps) {
  ClassState* cs = CS();
  if (cs == nullptr) return;
  std::unique_ptr<PsClass> doomed;
  std::lock_guard<std::mutex> g(cs->mu);
  auto it = cs->dying.find(ps);
  if (it == cs->dying.end()) return;
  doomed = std::move(it->second);
  cs->dying.erase(it);
}

bool OnPortConnected(hxk_Portset* ps, hxk_PortID port, const PortOptions& options) {
  ClassState* cs = CS();
  if (cs == nullptr) return true;
  auto owned = std::make_shared<PortExtra>();
  PortExtra* e = owned.get();
  e->id = port;
  e->ps = ps;
  e->options = options;
  e->flags = options.flags |
             (options.clientType == HXK_PORT_CLIENT_VNIC || options.clientType == HXK_PORT_CLIENT_CONTAINER
                  ? HXK_PORT_FLAG_GUEST
                  : 0u);
  e->linkUp = options.linkUp;
  e->hasFrp = options.hasFrp;
  e->frp = options.hasFrp ? options.frp : DefaultFrp(options);
  if (!options.hasFrp) e->hasFrp = e->frp.flags != 0;
  UpdateUnicast(e);
  bool active;
  {
    std::lock_guard<std::mutex> g(cs->mu);
    cs->ports.insert(port);
    cs->owned[port] = owned;
    if (options.clientType == HXK_PORT_CLIENT_LAG) {
      auto it = cs->pendingLags.find(options.name);
      e->lag = std::make_unique<LagFacts>(it != cs->pendingLags.end() ? it->second : LagFacts{options.name});
      if (it != cs->pendingLags.end()) cs->pendingLags.erase(it);
    }
    PsClass* pc = Of(ps);
    active = pc && pc->active;
  }
  if (e->lag) {
    e->lag->ncsBlock = new uint8_t[HXK_LACP_LAG_INFO_LEN]();
    WriteLagBlock(e);
    hxk_NCSHandle ncs = nullptr;
    if (hxk_PortGetNCS(port, &ncs) != HXK_OK || hxk_NCSDataSet(ncs, cs->lagNcs, uint64_t(e->lag->ncsBlock)) != HXK_OK) {
      delete[] e->lag->ncsBlock;
      e->lag->ncsBlock = nullptr;
    }
  }
  Table().Publish(port, e);
  SetPortClassRecord(port, std::move(owned));
  if (!active) return true;
  if (ConnectToClass(Of(ps), e)) return true;
  OnPortGone(port);
  return false;
}

void OnPortDisconnecting(hxk_PortID port) {
  PortExtra* e = Extra(port);
  PsClass* pc = OfPort(port);
  if (e == nullptr || pc == nullptr) return;
  bool connected;
  {
    std::lock_guard<std::mutex> g(e->mu);
    connected = e->connected;
  }
  if (connected) DisconnectFromClass(pc, e);
}

void OnPortGone(hxk_PortID port) {
  ClassState* cs = CS();
  PortExtra* e = Extra(port);
  if (cs == nullptr || e == nullptr) return;
  Table().Unpublish(port);
  {
    std::lock_guard<std::mutex> g(cs->mu);
    cs->ports.erase(port);
  }
  // Lock-free readers that found it before it went finish first; batches
  // that hold a view of the port keep it until they are done.
  Barrier();
  std::shared_ptr<PortExtra> last;
  std::lock_guard<std::mutex> g(cs->mu);
  if (auto it = cs->owned.find(port); it != cs->owned.end()) {
    last = std::move(it->second);
    cs->owned.erase(it);
  }
}

void OnUplinkLink(hxk_PortID port, bool up) {
  PortExtra* e = Extra(port);
  PsClass* pc = OfPort(port);
  if (e == nullptr) return;
  {
    std::lock_guard<std::mutex> g(e->mu);
    e->linkUp = up;
    if (!e->enabled || pc == nullptr) return;
  }
  Op op(pc);
  const hxk_PortsetOps* ops = op.ops();
  if (ops && ops->portUpdate) {
    uint32_t state = up ? HXK_PORT_LINK_STATE_UP : HXK_PORT_LINK_STATE_DOWN;
    ops->portUpdate(pc->ps, port, HXK_PORT_UPDATE_LINK, &state);
  }
}

namespace {
// The host whose section this thread is in: the reads a frame path makes
// inside its input (private data, the class's facts) are covered by it and
// do not enter again. The library is loaded with its program.
thread_local Host* tSectionHost __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace

InputSection::InputSection() : domain_(nullptr), cookie_(0), outer_(tSectionHost) {
  Host* h = Host::Current();
  if (h == nullptr || h == tSectionHost) return;
  if (ClassState* cs = &h->service<ClassState>(); cs->rcu) {
    domain_ = cs->rcu;
    hxk_RCUDomainEnter(cs->rcu, &cookie_);
    tSectionHost = h;
  }
}

InputSection::~InputSection() {
  if (domain_ == nullptr) return;
  hxk_RCUDomainExit(static_cast<hxk_RCUDomain>(domain_), cookie_);
  tSectionHost = static_cast<Host*>(outer_);
}

bool ClassBlocked(const PortExtra* e) { return e && e->classBlock.load(std::memory_order_relaxed); }

bool Dispatch(hxk_Portset* ps, hxk_PortID src, hxk_PktList* list) {
  PsClass* pc = Of(ps);
  if (pc == nullptr) return false;
  const hxk_PortsetOps* ops = pc->ops.load(std::memory_order_acquire);
  if (ops == nullptr || ops->dispatch == nullptr) return false;
  hxk_ModulePushId(pc->module.load(std::memory_order_relaxed), pc, nullptr);
  ops->dispatch(ps, list, src);
  hxk_ModulePopId();
  return true;
}

void Count(PortExtra* e, uint32_t dir, const hxk_PktList* list) {
  if (e == nullptr || dir > 1) return;
  // Per packet on the output path: the list and the packets are read as
  // they lie.
  uint64_t n[3] = {}, b[3] = {};
  for (const hxk_Pkt* p = list->head; p != nullptr; p = p->next) {
    if (!hxk::net::internal::Alive(p)) continue;
    uint32_t k = Kind(p);
    n[k]++;
    b[k] += hxk::net::internal::FrameLen(p);
  }
  for (uint32_t k = 0; k < 3; ++k) {
    if (n[k] == 0) continue;
    e->stats[dir][2 * k].fetch_add(n[k], std::memory_order_relaxed);
    e->stats[dir][2 * k + 1].fetch_add(b[k], std::memory_order_relaxed);
  }
}

void CountDropped(PortExtra* e, uint32_t dir, uint32_t frames) {
  if (e && dir < 2 && frames)
    e->stats[dir][HXK_PORT_STAT_DROPPED].fetch_add(frames, std::memory_order_relaxed);
}

void CountChain(PortExtra* e, uint32_t chain, uint32_t frames) {
  if (e && chain < 2) e->chainEntered[chain].fetch_add(frames, std::memory_order_relaxed);
}

void VlanStrip(hxk_PktList* list) {
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* p = hxk_PktListIterGetPkt(&it);
    uint8_t b[16];
    if (hxk_PktCopyBytesOut(b, 16, 0, p) != HXK_OK || b[12] != 0x81 || b[13] != 0x00) continue;
    hxk_Pkt* target = p;
    if (hxk_PktVlanTagRemove(p) == HXK_READ_ONLY) {
      if (hxk_PktPartialCopy(p, 18, &target) != HXK_OK) continue;
      if (hxk_PktVlanTagRemove(target) != HXK_OK) {
        hxk_PktRelease(target);
        continue;
      }
      hxk_PktListIterReplace(&it, target);
    }
    hxk_PktVlanIDSet(target, static_cast<uint16_t>(((b[14] & 0x0f) << 8) | b[15]));
    hxk_PktPrioritySet(target, static_cast<uint8_t>(b[14] >> 5));
  }
}

void VlanInsert(hxk_PktList* list) {
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* p = hxk_PktListIterGetPkt(&it);
    if (!hxk_PktMustVlanTag(p)) continue;
    uint16_t vid = hxk_PktVlanIDGet(p);
    uint8_t prio = hxk_PktPriorityGet(p);
    hxk_Pkt* target = p;
    HXK_ReturnStatus st = hxk_PktVlanTagInsert(p, vid, prio);
    if (st == HXK_READ_ONLY || st == HXK_LIMIT_EXCEEDED) {
      if (hxk_PktPartialCopyWithHeadroom(p, 14, 4, &target) != HXK_OK) continue;
      if (hxk_PktVlanTagInsert(target, vid, prio) != HXK_OK) {
        hxk_PktRelease(target);
        continue;
      }
      hxk_PktListIterReplace(&it, target);
    } else if (st != HXK_OK) {
      continue;
    }
    hxk_PktVlanIDClear(target);
    hxk_PktPriorityClear(target);
  }
}

hxk_Portset* MgmtPortset(hxk_PortID port) {
  ClassState* cs = CS();
  if (cs == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(cs->mu);
  auto it = cs->mgmt.find(port);
  return it == cs->mgmt.end() ? nullptr : it->second;
}

HXK_ReturnStatus TeamCall(hxk_PortID port, uint32_t queryID, uint32_t updateType, void* record) {
  if (record == nullptr) return HXK_BAD_PARAM;
  PsClass* pc = Extra(port) ? OfPort(port) : nullptr;
  if (pc == nullptr) return Extra(port) ? HXK_NOT_SUPPORTED : HXK_NOT_FOUND;
  const hxk_PortsetOps* ops = pc->ops.load();
  if (ops == nullptr || (updateType ? ops->portUpdate == nullptr : ops->query == nullptr)) return HXK_NOT_SUPPORTED;
  hxk_ModulePushId(pc->module.load(), pc, nullptr);
  HXK_ReturnStatus st = updateType ? ops->portUpdate(pc->ps, port, updateType, record) : ops->query(pc->ps, queryID, record);
  hxk_ModulePopId();
  return st;
}

}  // namespace cls

// ---- Switch members of this layer ----

HXK_ReturnStatus Switch::SetPortEnabled(hxk_PortID port, bool enabled) {
  PortExtra* e = Extra(port);
  PsClass* pc = OfPort(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  {
    std::lock_guard<std::mutex> g(e->mu);
    e->options.enabled = enabled;
    if (!e->connected || pc == nullptr) return HXK_OK;
    if (e->enabled == enabled) return HXK_OK;
  }
  Op op(pc);
  if (enabled) return EnableLocked(pc, e, op.ops());
  DisableLocked(pc, e, op.ops());
  return HXK_OK;
}

HXK_ReturnStatus Switch::SetPortFRP(hxk_PortID port, const hxk_EthFRP& frp) {
  PortExtra* e = Extra(port);
  PsClass* pc = OfPort(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  hxk_EthFRP last{};
  {
    std::lock_guard<std::mutex> g(e->mu);
    e->frp = frp;
    e->hasFrp = true;
    UpdateUnicast(e);
    if (e->hasAnswer) last = e->answer;
    if (!e->enabled || pc == nullptr) return HXK_OK;
  }
  Op op(pc);
  const hxk_PortsetOps* ops = op.ops();
  if (ops == nullptr || ops->portUpdate == nullptr) return HXK_OK;
  // The class is told the filter asked for and the one it answered last
  // time, which it replaces with its new answer.
  hxk_EthFRP rec[2] = {frp, last};
  HXK_ReturnStatus st = ops->portUpdate(pc->ps, port, HXK_PORT_UPDATE_ETH_FRP, rec);
  std::lock_guard<std::mutex> g(e->mu);
  if (st == HXK_OK) {
    e->answer = rec[1];
    e->hasAnswer = true;
  }
  return st;
}

HXK_ReturnStatus Switch::UpdatePort(hxk_PortID port, uint32_t type, void* data) {
  PsClass* pc = OfPort(port);
  if (Extra(port) == nullptr || pc == nullptr) return HXK_NOT_FOUND;
  Op op(pc);
  const hxk_PortsetOps* ops = op.ops();
  if (ops == nullptr || ops->portUpdate == nullptr) return HXK_NOT_SUPPORTED;
  return ops->portUpdate(pc->ps, port, type, data);
}

bool Switch::GetPortFRPAnswer(hxk_PortID port, hxk_EthFRP* answer) {
  PortExtra* e = Extra(port);
  if (e == nullptr) return false;
  std::lock_guard<std::mutex> g(e->mu);
  if (!e->hasAnswer) return false;
  *answer = e->answer;
  return true;
}

std::vector<MgmtFrame> Switch::TakeManagementInput() {
  ClassState* cs = CS();
  std::vector<MgmtFrame> out;
  if (cs == nullptr) return out;
  std::lock_guard<std::mutex> g(cs->qmu);
  out.assign(cs->mgmtInput.begin(), cs->mgmtInput.end());
  cs->mgmtInput.clear();
  return out;
}

void Switch::DrainDeferredInput() {
  ClassState* cs = CS();
  if (cs == nullptr) return;
  std::unique_lock<std::mutex> lk(cs->qmu);
  uint64_t until = cs->queued;
  cs->qcv.wait(lk, [&] { return cs->stop || cs->done >= until; });
}

std::vector<PortInfo> Switch::Ports(hxk_Portset* ps) {
  std::vector<PortInfo> out;
  for (PortExtra* e : PortsOf(ps)) {
    PortInfo i;
    i.id = e->id;
    hxk_PortsetPortIndex(e->id, &i.index);
    {
      std::lock_guard<std::mutex> g(e->mu);
      i.name = e->options.name;
      i.clientType = e->options.clientType;
      i.uplink = e->options.uplink;
      i.enabled = e->enabled;
      i.linkUp = e->linkUp;
    }
    hxk_PortFlagsGet(e->id, &i.flags);
    i.blocked = (i.flags & HXK_PORT_FLAG_BLOCKED) != 0;
    for (int d = 0; d < 2; ++d)
      for (int t = 0; t < 8; ++t) i.stats[d][t] = e->stats[d][t].load();
    out.push_back(i);
  }
  return out;
}

bool Switch::UplinkVlanFilter(hxk_PortID port, std::vector<uint8_t>* bitmap) {
  PortExtra* e = Extra(port);
  if (e == nullptr) return false;
  std::lock_guard<std::mutex> g(e->mu);
  if (e->vlanFilter.empty()) return false;
  *bitmap = e->vlanFilter;
  return true;
}

std::vector<UplinkPortFilter> Switch::UplinkPortFilters(hxk_PortID port) {
  PortExtra* e = Extra(port);
  if (e == nullptr) return {};
  std::vector<UplinkPortFilter> all;
  {
    std::lock_guard<std::mutex> g(e->mu);
    all = e->portFilters;
  }
  std::vector<UplinkPortFilter> live;
  for (const UplinkPortFilter& f : all)
    if (Extra(f.port) != nullptr) live.push_back(f);
  return live;
}

std::vector<PTOp> Switch::TakeUplinkPTOps(hxk_PortID port) {
  PortExtra* e = Extra(port);
  if (e == nullptr) return {};
  std::lock_guard<std::mutex> g(e->mu);
  return std::exchange(e->ptOps, {});
}

std::vector<uint32_t> Switch::UplinkServices(hxk_PortID port) {
  PortExtra* e = Extra(port);
  if (e == nullptr) return {};
  std::lock_guard<std::mutex> g(e->mu);
  return {e->services.begin(), e->services.end()};
}

hxk_PortID Switch::CreateLag(hxk_Portset* ps, const std::string& lagName, uint32_t lagId, bool up) {
  ClassState* cs = CS();
  if (cs == nullptr || lagName.empty() || lagName.size() > 64) return HXK_PORT_INVALID;
  {
    std::lock_guard<std::mutex> g(cs->mu);
    LagFacts f;
    f.name = lagName;
    f.id = lagId;
    f.up = up;
    cs->pendingLags[lagName] = f;
  }
  PortOptions o;
  o.name = lagName;
  o.clientType = HXK_PORT_CLIENT_LAG;
  o.backend = std::make_shared<LagBackend>();
  hxk_PortID port = ConnectPort(ps, o);
  std::lock_guard<std::mutex> g(cs->mu);
  cs->pendingLags.erase(lagName);
  return port;
}

HXK_ReturnStatus Switch::LagAddMember(hxk_PortID lagPort, hxk_PortID uplink, bool memberUp) {
  PortExtra* lag = Extra(lagPort);
  PortExtra* m = Extra(uplink);
  if (lag == nullptr || !lag->lag || m == nullptr || !m->options.uplink || m->ps != lag->ps) return HXK_BAD_PARAM;
  {
    std::lock_guard<std::mutex> g(m->mu);
    m->lagPort = lagPort;
    m->memberUp = memberUp;
  }
  PostLacp(lag->ps, HXK_LACP_EVENT_UPLINK_ADD, lag, m);
  return HXK_OK;
}

HXK_ReturnStatus Switch::LagRemoveMember(hxk_PortID uplink) {
  PortExtra* m = Extra(uplink);
  if (m == nullptr) return HXK_NOT_FOUND;
  hxk_PortID lagPort;
  {
    std::lock_guard<std::mutex> g(m->mu);
    lagPort = m->lagPort;
  }
  PortExtra* lag = Extra(lagPort);
  if (lag == nullptr) return HXK_NOT_FOUND;
  PostLacp(m->ps, HXK_LACP_EVENT_UPLINK_REMOVE, lag, m);
  std::lock_guard<std::mutex> g(m->mu);
  m->lagPort = 0;
  m->memberUp = false;
  return HXK_OK;
}

HXK_ReturnStatus Switch::LagMemberLink(hxk_PortID uplink, bool up) {
  PortExtra* m = Extra(uplink);
  if (m == nullptr) return HXK_NOT_FOUND;
  hxk_PortID lagPort;
  {
    std::lock_guard<std::mutex> g(m->mu);
    lagPort = m->lagPort;
    m->memberUp = up;
  }
  PortExtra* lag = Extra(lagPort);
  if (lag == nullptr) return HXK_NOT_FOUND;
  PostLacp(m->ps, HXK_LACP_EVENT_UPLINK_LINK_STATUS, lag, m);
  return HXK_OK;
}

HXK_ReturnStatus Switch::LagState(hxk_PortID lagPort, bool up) {
  PortExtra* lag = Extra(lagPort);
  if (lag == nullptr || !lag->lag) return HXK_NOT_FOUND;
  {
    std::lock_guard<std::mutex> g(lag->mu);
    lag->lag->up = up;
    WriteLagBlock(lag);
  }
  PostLacp(lag->ps, HXK_LACP_EVENT_LAG_STATE, lag, nullptr);
  return HXK_OK;
}

HXK_ReturnStatus Switch::LagUpdateId(hxk_PortID lagPort, uint32_t lagId) {
  PortExtra* lag = Extra(lagPort);
  if (lag == nullptr || !lag->lag) return HXK_NOT_FOUND;
  {
    std::lock_guard<std::mutex> g(lag->mu);
    lag->lag->id = lagId;
    WriteLagBlock(lag);
  }
  PostLacp(lag->ps, HXK_LACP_EVENT_LAGID_UPDATE, lag, nullptr);
  return HXK_OK;
}

HXK_ReturnStatus Switch::PostLacpEvent(hxk_Portset* ps, const hxk_LACPLagEvent& event) {
  hxk_LACPLagEvent copy = event;
  return hxk_NetEventPortsetEventPost(ps, HXK_PORTSET_EVENT_LACP_LAG, &copy);
}

}  // namespace hxk::net

using namespace hxk::net;

extern "C" {

HXK_ReturnStatus hxk_PortsetClassRegister(const char* className, hxk_PortsetActivateFn activate) {
  ClassState* cs = CS();
  if (cs == nullptr) return HXK_NOT_INITIALIZED;
  if (className == nullptr || *className == '\0' || activate == nullptr) return HXK_BAD_PARAM;
  ClassReg reg{className, activate, hxk_ModuleCurrentID()};
  std::vector<PsClass*> todo;
  {
    std::lock_guard<std::mutex> g(cs->mu);
    for (auto& r : cs->classes)
      if (r.name == className) return HXK_EXISTS;
    cs->classes.push_back(reg);
    for (auto& [ps, pc] : cs->portsets)
      if (pc->facts.className == className && !pc->active) todo.push_back(pc.get());
  }
  for (PsClass* pc : todo) Activate(pc, reg);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetClassUnregister(const char* className) {
  ClassState* cs = CS();
  if (cs == nullptr) return HXK_NOT_INITIALIZED;
  if (className == nullptr) return HXK_BAD_PARAM;
  std::vector<PsClass*> todo;
  {
    std::lock_guard<std::mutex> g(cs->mu);
    auto it = std::find_if(cs->classes.begin(), cs->classes.end(), [&](auto& r) { return r.name == className; });
    if (it == cs->classes.end()) return HXK_NOT_FOUND;
    cs->classes.erase(it);
    for (auto& [ps, pc] : cs->portsets)
      if (pc->facts.className == className && pc->active) todo.push_back(pc.get());
  }
  for (PsClass* pc : todo) Deactivate(pc);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetOpsSet(hxk_Portset* ps, const hxk_PortsetOps* ops) {
  PsClass* pc = Of(ps);
  if (pc == nullptr) return HXK_BAD_PARAM;
  pc->ops.store(ops, std::memory_order_release);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetPrivDataSet(hxk_Portset* ps, void* data) {
  PsClass* pc = Of(ps);
  if (pc == nullptr) return HXK_BAD_PARAM;
  pc->priv.store(data, std::memory_order_release);
  return HXK_OK;
}

void* hxk_PortsetPrivDataGet(hxk_Portset* ps) {
  PsClass* pc = Of(ps);
  return pc ? pc->priv.load(std::memory_order_acquire) : nullptr;
}

HXK_ReturnStatus hxk_PortsetQuery(hxk_Portset* ps, uint32_t queryID, void* record) {
  PsClass* pc = Of(ps);
  if (pc == nullptr) return HXK_BAD_PARAM;
  Op op(pc);
  const hxk_PortsetOps* ops = op.ops();
  if (ops == nullptr || ops->query == nullptr) return HXK_NOT_SUPPORTED;
  return ops->query(ps, queryID, record);
}

HXK_ReturnStatus hxk_PortPrivDataSet(hxk_PortID port, void* data, uint32_t flags) {
  (void)flags;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  e->priv.store(data, std::memory_order_release);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortPrivDataGet(hxk_PortID port, void** out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  // Callers outside the packet path (helpers, worlds) race the port's
  // removal: read it inside the section its removal waits for.
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) {
    *out = nullptr;
    return HXK_NOT_FOUND;
  }
  *out = e->priv.load(std::memory_order_acquire);
  return HXK_OK;
}

// The flags a port's state gives it: connected while it is there, enabled
// as its class (or, without one, its connect) says.
static uint32_t StateFlags(PortExtra* e) {
  bool enabled;
  PsClass* pc = OfPort(e->id);
  bool classPort = pc != nullptr && pc->ops.load() != nullptr;
  {
    std::lock_guard<std::mutex> g(e->mu);
    enabled = classPort ? e->enabled : e->options.enabled;
  }
  return HXK_PORT_FLAG_CONNECTED | (enabled ? HXK_PORT_FLAG_ENABLED : 0u);
}

HXK_ReturnStatus hxk_PortFlagsGet(hxk_PortID port, uint32_t* flags) {
  if (flags == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  uint32_t f = e->flags.load(std::memory_order_relaxed) & ~HXK_PORT_FLAG_BLOCKED;
  if (e->classBlock.load() || hxk_PortIsBlocked(port)) f |= HXK_PORT_FLAG_BLOCKED;
  *flags = f;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortFlagsSet(hxk_PortID port, uint32_t flags) {
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  e->flags.fetch_or(flags & ~HXK_PORT_FLAG_BLOCKED);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortFlagsClear(hxk_PortID port, uint32_t flags) {
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  e->flags.fetch_and(~flags);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortFlagIsSet(hxk_PortID port, uint32_t flag, hxk_Bool* set) {
  if (set == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  uint32_t f = e->flags.load(std::memory_order_relaxed);
  if ((flag & HXK_PORT_FLAG_BLOCKED) && (e->classBlock.load() || hxk_PortIsBlocked(port))) f |= HXK_PORT_FLAG_BLOCKED;
  if (flag & (HXK_PORT_FLAG_CONNECTED | HXK_PORT_FLAG_ENABLED)) f |= StateFlags(e);
  *set = (f & flag) == flag && flag != 0;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortUnblock(hxk_PortID port) {
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  e->classBlock = false;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortBlock(hxk_PortID port) {
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  e->classBlock = true;
  return HXK_OK;
}

static HXK_ReturnStatus Active(hxk_PortID port, hxk_Bool* active) {
  if (active == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  // Enabled as hxk_PortFlagIsSet says: by the class, or without one as connected.
  bool on = (StateFlags(e) & HXK_PORT_FLAG_ENABLED) != 0;
  *active = on && !e->classBlock.load() && !hxk_PortIsBlocked(port);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortIsInputActive(hxk_PortID port, hxk_Bool* active) { return Active(port, active); }
HXK_ReturnStatus hxk_PortIsOutputActive(hxk_PortID port, hxk_Bool* active) { return Active(port, active); }

HXK_ReturnStatus hxk_PortNotifyChange(hxk_PortID port, uint32_t kind) {
  (void)kind;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  e->changes++;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortGetFRP(hxk_PortID port, hxk_EthFRP* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(e->mu);
  if (!e->hasFrp) return HXK_NOT_FOUND;
  *out = e->frp;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortUpdateEthFRP(hxk_PortID port, const hxk_EthFRP* frp) {
  if (frp == nullptr) return HXK_BAD_PARAM;
  return Switch::Get().SetPortFRP(port, *frp);
}

HXK_ReturnStatus hxk_PortGetUnicastAddr(hxk_PortID port, uint8_t mac[6]) {
  if (mac == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  const uint64_t v = e->unicast.load(std::memory_order_acquire);
  if (!(v >> 48)) return HXK_NOT_FOUND;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v >> (8 * i));
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortClientFixedEthAddrGet(hxk_PortID port, uint8_t mac[6]) {
  if (mac == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(e->mu);
  std::memcpy(mac, e->options.mac.data(), 6);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortSetRxFilter(hxk_PortID port, const hxk_PortRxFilter* filter) {
  if (filter == nullptr || filter->type != HXK_PORT_RX_FILTER_VLAN || filter->vlanID == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(e->mu);
  e->hasRxFilter = true;
  e->rxVlan = *filter->vlanID;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortRemoveRxFilter(hxk_PortID port) {
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(e->mu);
  e->hasRxFilter = false;
  e->hasOverlayFilter = false;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortSetOverlayRxFilter(hxk_PortID port, const hxk_PortRxOverlayFilter* filter) {
  if (filter == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(e->mu);
  e->hasOverlayFilter = true;
  e->overlayFilter = *filter;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortGetOverlayRxFilter(hxk_PortID port, hxk_PortRxOverlayFilter* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(e->mu);
  if (!e->hasOverlayFilter) return HXK_NOT_FOUND;
  *out = e->overlayFilter;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortAdvertiseRxFilter(hxk_PortID port) {
  if (Extra(port) == nullptr) return HXK_NOT_FOUND;
  // hxk_PortRemoveRxFilter drops both kinds, so both fillers are asked again:
  // the VLAN filter's and the overlay's.
  HXK_ReturnStatus st = hxk_NetEventPortEventPost(port, HXK_PORT_EVENT_FILL_VLAN_FILTER, nullptr);
  HXK_ReturnStatus overlay = hxk_NetEventPortEventPost(port, HXK_PORT_EVENT_FILL_VXLAN_FILTER, nullptr);
  return st != HXK_OK ? st : overlay;
}

HXK_ReturnStatus hxk_PortPktStatsGet(hxk_PortID port, uint32_t direction, uint32_t type, uint64_t* value) {
  if (value == nullptr || direction > 1 || type > 7) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  *value = e->stats[direction][type].load();
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortPktStatsSet(hxk_PortID port, uint32_t direction, uint32_t type, uint64_t value) {
  if (direction > 1 || type > 7) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  e->stats[direction][type] = value;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortIOChainStatsGet(hxk_PortID port, uint32_t chain, hxk_IOChainStats* out) {
  if (out == nullptr || chain > 1) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  out->entered = e->chainEntered[chain].load();
  out->dropped = ChainDropped(port, chain);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortIOChainInfoGet(hxk_PortID port, uint32_t chain, uint32_t what, uint32_t* info) {
  if (info == nullptr || chain > 1 || what != 1) return HXK_BAD_PARAM;
  if (Extra(port) == nullptr) return HXK_NOT_FOUND;
  *info = ChainLength(port, chain);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortInputDeferred(hxk_PortID port, hxk_PktList* list) {
  if (list == nullptr) return HXK_BAD_PARAM;
  ClassState* cs = CS();
  const bool mgmt = cs != nullptr && Extra(port) == nullptr && cls::MgmtPortset(port) != nullptr;
  if (mgmt) {
    // What went in is kept for the host's tools to look at, the latest
    // frames only.
    std::lock_guard<std::mutex> g(cs->qmu);
    for (hxk_Pkt* p = list->head; p != nullptr; p = p->next) {
      if (cs->mgmtInput.size() == kMgmtInputKept) cs->mgmtInput.pop_front();
      cs->mgmtInput.push_back({port, PacketBytes(p), hxk_PktVlanIDGet(p), hxk_PktVNIGet(p), hxk_PktSrcPortIDGet(p)});
    }
  }
  if (cs == nullptr || (Extra(port) == nullptr && !mgmt)) {
    hxk_PktListReleaseAllPkts(list);
    return cs == nullptr ? HXK_NOT_INITIALIZED : HXK_NOT_FOUND;
  }
  std::lock_guard<std::mutex> g(cs->qmu);
  if (cs->stop) {
    hxk_PktListReleaseAllPkts(list);
    return HXK_NOT_READY;
  }
  if (!cs->worker.joinable()) cs->worker = std::thread(DeferredWorld, cs);
  Deferred d{port, {}, ++cs->queued};
  hxk_PktListInit(&d.list);
  hxk_PktListAppend(&d.list, list);
  cs->queue.push_back(d);
  cs->qcv.notify_all();
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetReserveMgmtPort(hxk_Portset* ps) {
  ClassState* cs = CS();
  PsClass* pc = Of(ps);
  if (cs == nullptr || pc == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(cs->mu);
  if (pc->mgmt == 0) {
    pc->mgmt = AllocPortID();
    cs->mgmt[pc->mgmt] = ps;
  }
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetGetMgmtPort(hxk_Portset* ps, hxk_PortID* port) {
  ClassState* cs = CS();
  PsClass* pc = Of(ps);
  if (cs == nullptr || pc == nullptr || port == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(cs->mu);
  if (pc->mgmt == 0) return HXK_NOT_FOUND;
  *port = pc->mgmt;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsBelongToSamePortset(hxk_PortID a, hxk_PortID b, hxk_Bool* same) {
  if (same == nullptr) return HXK_BAD_PARAM;
  hxk_Portset *pa = nullptr, *pb = nullptr;
  if (hxk_PortsetFindByPortID(a, &pa) != HXK_OK || hxk_PortsetFindByPortID(b, &pb) != HXK_OK) return HXK_NOT_FOUND;
  *same = pa == pb;
  return HXK_OK;
}

static HXK_ReturnStatus Text(const std::string& text, char* buf, uint32_t len) {
  if (buf == nullptr || len == 0) return HXK_BAD_PARAM;
  if (text.size() >= len) return HXK_LIMIT_EXCEEDED;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetLookupGNSClassName(const hxk_Portset* ps, char* buf, uint32_t len) {
  PsClass* pc = Of(const_cast<hxk_Portset*>(ps));
  if (pc == nullptr) return HXK_BAD_PARAM;
  if (pc->facts.gnsId.empty()) return HXK_NOT_FOUND;
  return Text(pc->facts.gnsClassName, buf, len);
}

HXK_ReturnStatus hxk_PortsetLookupGNSName(const hxk_Portset* ps, char* buf, uint32_t len) {
  PsClass* pc = Of(const_cast<hxk_Portset*>(ps));
  if (pc == nullptr) return HXK_BAD_PARAM;
  if (pc->facts.gnsId.empty()) return HXK_NOT_FOUND;
  return Text(pc->facts.alias.empty() ? pc->facts.name : pc->facts.alias, buf, len);
}

HXK_ReturnStatus hxk_PortLookupGNSPortAlias(hxk_PortID port, char* buf, uint32_t len) {
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  PsClass* pc = OfPort(port);
  if (e == nullptr || pc == nullptr) return HXK_NOT_FOUND;
  if (pc->facts.gnsId.empty()) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(e->mu);
  return Text(e->options.alias.empty() ? e->options.name : e->options.alias, buf, len);
}

HXK_ReturnStatus hxk_PortsetIsOverlayInstalled(const hxk_Portset* ps, hxk_Bool* installed) {
  PsClass* pc = Of(const_cast<hxk_Portset*>(ps));
  if (pc == nullptr || installed == nullptr) return HXK_BAD_PARAM;
  *installed = pc->facts.overlay;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetIsHidden(const hxk_Portset* ps, hxk_Bool* hidden) {
  if (ps == nullptr || hidden == nullptr) return HXK_BAD_PARAM;
  *hidden = HXK_FALSE;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetIsBeaconActivated(const hxk_Portset* ps, hxk_Bool* active) {
  if (ps == nullptr || active == nullptr) return HXK_BAD_PARAM;
  *active = HXK_FALSE;
  return HXK_OK;
}

hxk_Bool hxk_NetOverlayPktForwardCheck(hxk_Pkt* pkt, hxk_PortID port, uint32_t direction) {
  (void)pkt;
  (void)port;
  (void)direction;
  return HXK_TRUE;
}

HXK_ReturnStatus hxk_VNICTypeGet(uint64_t vnic, uint32_t* type) {
  if (type == nullptr) return HXK_BAD_PARAM;
  hxk_VNICHandle h = 0;
  if (vnic == 0 || vnic > UINT32_MAX || hxk_VNICHandleGet(static_cast<hxk_PortID>(vnic), &h) != HXK_OK)
    return HXK_NOT_FOUND;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(static_cast<hxk_PortID>(vnic));
  if (e == nullptr) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(e->mu);
  *type = e->options.vnicType;
  return HXK_OK;
}

// ---- uplinks ----

static PortExtra* UplinkExtra(hxk_Uplink u) { return u ? Extra(u->port) : nullptr; }

HXK_ReturnStatus hxk_UplinkGetByPortID(hxk_PortID port, hxk_Uplink* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr || !e->options.uplink) return HXK_NOT_FOUND;
  *out = new hxk_UplinkRef{port};
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortGetUplink(hxk_PortID port, hxk_Uplink* out) { return hxk_UplinkGetByPortID(port, out); }

HXK_ReturnStatus hxk_UplinkNameGet(hxk_Uplink uplink, hxk_Name* name) {
  const hxk::net::cls::InputSection section;
  PortExtra* e = UplinkExtra(uplink);
  if (e == nullptr || name == nullptr) return e ? HXK_BAD_PARAM : HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(e->mu);
  return hxk_NameInitialize(name, e->options.name.c_str());
}

uint32_t hxk_UplinkLinkStatusGet(hxk_Uplink uplink) {
  const hxk::net::cls::InputSection section;
  PortExtra* e = UplinkExtra(uplink);
  if (e == nullptr) return HXK_UPLINK_LINK_DOWN;
  std::lock_guard<std::mutex> g(e->mu);
  return e->linkUp ? HXK_UPLINK_LINK_UP : HXK_UPLINK_LINK_DOWN;
}

HXK_ReturnStatus hxk_UplinkFlagsGet(hxk_Uplink uplink, uint32_t* flags) {
  if (flags == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = UplinkExtra(uplink);
  if (e == nullptr) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(e->mu);
  *flags = e->options.uplinkFlags;
  return HXK_OK;
}

HXK_ReturnStatus hxk_UplinkIsResetting(hxk_Uplink uplink, hxk_Bool* resetting) {
  if (resetting == nullptr) return HXK_BAD_PARAM;
  if (UplinkExtra(uplink) == nullptr) return HXK_NOT_FOUND;
  *resetting = HXK_FALSE;
  return HXK_OK;
}

HXK_ReturnStatus hxk_UplinkGetBeaconState(hxk_Uplink uplink, uint16_t vlanID, uint32_t* state) {
  (void)vlanID;
  if (state == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = UplinkExtra(uplink);
  if (e == nullptr) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(e->mu);
  // No beacon probing here: a linked uplink hears its peers.
  *state = e->linkUp ? 1 : 0;
  return HXK_OK;
}

HXK_ReturnStatus hxk_UplinkServiceRequest(hxk_Uplink uplink, uint32_t service) {
  const hxk::net::cls::InputSection section;
  PortExtra* e = UplinkExtra(uplink);
  if (e == nullptr) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(e->mu);
  const std::vector<uint32_t>& no = e->options.unsupportedServices;
  if (std::find(no.begin(), no.end(), service) != no.end()) return HXK_NOT_SUPPORTED;
  e->services.insert(service);
  return HXK_OK;
}

HXK_ReturnStatus hxk_UplinkServiceRelease(hxk_Uplink uplink, uint32_t service) {
  const hxk::net::cls::InputSection section;
  PortExtra* e = UplinkExtra(uplink);
  if (e == nullptr) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(e->mu);
  return e->services.erase(service) ? HXK_ReturnStatus(HXK_OK) : HXK_ReturnStatus(HXK_NOT_FOUND);
}

HXK_ReturnStatus hxk_UplinkVLANFilterBitmapSet(hxk_Uplink uplink, const uint8_t bitmap[512]) {
  if (bitmap == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = UplinkExtra(uplink);
  if (e == nullptr) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(e->mu);
  e->vlanFilter.assign(bitmap, bitmap + 512);
  return HXK_OK;
}

HXK_ReturnStatus hxk_UplinkQueueApplyPortFilter(hxk_Uplink uplink, hxk_PortID port, const hxk_UplinkPortFilter* filter) {
  if (filter == nullptr) return HXK_BAD_PARAM;
  if (filter->type != HXK_UPLINK_PORT_FILTER_MAC) return HXK_NOT_SUPPORTED;
  const hxk::net::cls::InputSection section;
  PortExtra* e = UplinkExtra(uplink);
  PortExtra* target = Extra(port);
  if (e == nullptr || target == nullptr) return HXK_NOT_FOUND;
  if (target->ps != e->ps) return HXK_BAD_PARAM;
  UplinkPortFilter f{port, filter->type, {}};
  std::memcpy(f.mac.data(), filter->mac, 6);
  std::lock_guard<std::mutex> g(e->mu);
  // Filters of ports that went are dropped as new ones come.
  std::erase_if(e->portFilters, [](const UplinkPortFilter& old) { return Extra(old.port) == nullptr; });
  for (const UplinkPortFilter& old : e->portFilters)
    if (old.port == f.port && old.type == f.type && old.mac == f.mac) return HXK_OK;
  e->portFilters.push_back(f);
  return HXK_OK;
}

namespace {

// The argument's length of each passthrough operation the stand-in driver
// knows, 0 for others: 4 unblock and 5 block {u32 function}; 12 unicast
// address {u32, 6 bytes}; 13 multicast list {u32, u64 count, count
// addresses}; 14 receive modes {u32, 5 x u8}; 15 and 16 add and remove a
// VLAN range {u32, u16, u16}; 17 default VLAN {u32, u8, u8, u16, u8};
// 18 anti-spoof check {u32, u32}.
size_t PTOpLength(uint32_t op, const uint8_t* arg) {
  switch (op) {
    case 4:
    case 5:
      return 4;
    case 12:
      return 10;
    case 13: {
      uint64_t n;
      std::memcpy(&n, arg + 4, 8);
      return n > 32 ? 0 : 12 + 6 * size_t(n);
    }
    case 14:
    case 17:
      return 9;
    case 15:
    case 16:
    case 18:
      return 8;
    default:
      return 0;
  }
}

// The function index of a virtual-function port, -1 for others.
int32_t VFIndexOf(PortExtra* e) {
  if (!(e->flags.load() & HXK_PORT_FLAG_SRIOV_VF)) return -1;
  std::lock_guard<std::mutex> g(e->mu);
  return e->options.vfIndex;
}

}  // namespace

HXK_ReturnStatus hxk_UplinkPTOp(hxk_Uplink uplink, uint32_t op, hxk_PortID port, void* argument) {
  const hxk::net::cls::InputSection section;
  PortExtra* u = UplinkExtra(uplink);
  if (u == nullptr) return HXK_NOT_FOUND;
  if (op != 4 && op != 5 && (op < 12 || op > 18)) return HXK_NOT_SUPPORTED;
  if (argument == nullptr) return HXK_BAD_PARAM;
  const auto* arg = static_cast<const uint8_t*>(argument);
  const size_t len = PTOpLength(op, arg);
  if (len == 0) return HXK_BAD_PARAM;
  // Only the functions of this uplink's device, by the index they have.
  PortExtra* vf = Extra(port);
  int32_t index = vf ? VFIndexOf(vf) : -1;
  uint32_t given;
  std::memcpy(&given, arg, 4);
  std::string pf;
  if (vf) {
    std::lock_guard<std::mutex> g(vf->mu);
    pf = vf->options.pfUplink;
  }
  std::lock_guard<std::mutex> g(u->mu);
  if (index < 0 || pf != u->options.name || given != uint32_t(index)) return HXK_NOT_FOUND;
  u->ptOps.push_back(PTOp{port, op, std::vector<uint8_t>(arg, arg + len)});
  const std::vector<uint32_t>& fail = u->options.failingPTOps;
  return std::find(fail.begin(), fail.end(), op) != fail.end() ? HXK_FAILURE : HXK_OK;
}

hxk_Bool hxk_LACPIsLAG(const char* name) {
  ClassState* cs = CS();
  if (cs == nullptr || name == nullptr) return HXK_FALSE;
  std::vector<hxk_PortID> ports;
  {
    std::lock_guard<std::mutex> g(cs->mu);
    ports.assign(cs->ports.begin(), cs->ports.end());
  }
  for (hxk_PortID p : ports) {
    const hxk::net::cls::InputSection section;
    PortExtra* e = Extra(p);
    if (e == nullptr) continue;
    std::lock_guard<std::mutex> g(e->mu);
    if (e->lag && e->lag->name == name) return HXK_TRUE;
  }
  return HXK_FALSE;
}

HXK_ReturnStatus hxk_LACPGetLAGInfo(hxk_PortID port, void* info) {
  if (info == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* m = Extra(port);
  if (m == nullptr) return HXK_NOT_FOUND;
  hxk_PortID lagPort;
  bool up;
  {
    std::lock_guard<std::mutex> g(m->mu);
    lagPort = m->lagPort;
    up = m->memberUp;
  }
  PortExtra* lag = Extra(lagPort);
  if (lag == nullptr || !lag->lag) return HXK_OK;
  auto* b = static_cast<uint8_t*>(info);
  uint32_t one = 1, st = up ? HXK_LACP_LINK_UP : HXK_LACP_LINK_DOWN;
  std::lock_guard<std::mutex> g(lag->mu);
  std::memcpy(b, &one, 4);
  std::memcpy(b + 4, &lag->lag->id, 4);
  hxk_Snprintf(reinterpret_cast<char*>(b + 8), 65, "%s", lag->lag->name.c_str());
  std::memcpy(b + 0x4c, &st, 4);
  return HXK_OK;
}

HXK_ReturnStatus hxk_LACPGetLAGUplinks(hxk_Portset* ps, const char* lagName, void* entries, uint32_t max,
                                       uint32_t* count) {
  if (ps == nullptr || lagName == nullptr || count == nullptr || (max && entries == nullptr)) return HXK_BAD_PARAM;
  hxk_PortID lagPort = 0;
  std::vector<PortExtra*> all = PortsOf(ps);
  for (PortExtra* e : all) {
    std::lock_guard<std::mutex> g(e->mu);
    if (e->lag && e->lag->name == lagName) lagPort = e->id;
  }
  if (lagPort == 0) return HXK_NOT_FOUND;
  uint32_t n = 0;
  for (PortExtra* e : all) {
    std::string alias;
    {
      std::lock_guard<std::mutex> g(e->mu);
      if (e->lagPort != lagPort) continue;
      alias = e->options.alias.empty() ? e->options.name : e->options.alias;
    }
    if (n < max) {
      auto* slot = static_cast<uint8_t*>(entries) + n * HXK_LACP_LAG_UPLINK_LEN;
      std::memset(slot, 0, HXK_LACP_LAG_UPLINK_LEN);
      hxk_Snprintf(reinterpret_cast<char*>(slot), 81, "%s", alias.c_str());
      std::memcpy(slot + 84, &e->id, 4);
    }
    ++n;
  }
  *count = std::min(n, max);
  return HXK_OK;
}

HXK_ReturnStatus hxk_NetPTGetVirtualFunctionIndex(hxk_PortID port, uint32_t* index) {
  if (index == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  int32_t i = VFIndexOf(e);
  if (i < 0) return HXK_NOT_SUPPORTED;
  *index = uint32_t(i);
  return HXK_OK;
}

HXK_ReturnStatus hxk_NetPTGetPhysicalFunctionUplink(hxk_PortID port, hxk_Uplink* uplink) {
  if (uplink == nullptr) return HXK_BAD_PARAM;
  const hxk::net::cls::InputSection section;
  PortExtra* e = Extra(port);
  if (e == nullptr) return HXK_NOT_FOUND;
  if (VFIndexOf(e) < 0) return HXK_NOT_SUPPORTED;
  std::string pf;
  {
    std::lock_guard<std::mutex> g(e->mu);
    pf = e->options.pfUplink;
  }
  for (PortExtra* u : PortsOf(e->ps)) {
    bool match;
    {
      std::lock_guard<std::mutex> g(u->mu);
      match = u->options.uplink && u->options.name == pf;
    }
    if (match) return hxk_UplinkGetByPortID(u->id, uplink);
  }
  return HXK_NOT_FOUND;
}

HXK_ReturnStatus hxk_NetPTGetEnablementErrorCode(hxk_PortID port, uint64_t* code) {
  if (code == nullptr) return HXK_BAD_PARAM;
  if (Extra(port) == nullptr) return HXK_NOT_FOUND;
  *code = 0;
  return HXK_OK;
}

}  // extern "C"
