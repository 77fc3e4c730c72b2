// The switch's state, shared by the files of its concerns:
//   switch.cc          the state of each host's switch, the published port
//                      views, the reset and the Geneve port setting
//   switch_portset.cc  portsets: making, finding, acquiring, destroying and
//                      their facts; the enhanced datapath's commands
//   switch_port.cc     ports: connecting, disconnecting and their facts,
//                      blocks, associations, uplink handles
//   switch_ncs.cc      client storage kept per port and per portset
//   switch_events.cc   port-state and uplink events, portset messages
//   switch_iochain.cc  IOChain ranks and elements, and the frame path that
//                      runs them (input and output)
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hxk/event.h"
#include "hxk/config.h"
#include "hxk/module.h"
#include "hxk/pkt_host.h"
#include "platform/hxk/host.h"
#include "platform/hxk/options_version.h"
#include "hxk/port_host.h"
#include "platform/hxknet/class_hooks.h"
#include "platform/hxknet/pktfil_hooks.h"

struct hxk_IOChainElem {
  uint32_t module = 0;
  hxk_PortID port = 0;
  uint32_t chain = 0;
  std::string name;
  std::string rank;
  uint64_t seq = 0;
  hxk_IOChainFn fn = nullptr;
  hxk_IOChainPreRemoveFn pre_remove = nullptr;
  void* priv = nullptr;
  uint32_t headroom = 0;
  uint32_t min_mapped = 0;
  std::atomic<uint64_t> stats[4] = {};
  // Frames inside fn now, and whether the element has left its port: its
  // removal callback may free priv, so it waits for the first to drain.
  std::atomic<uint32_t> running{0};
  std::atomic<bool> removed{false};
};

struct hxk_NCS {
  std::map<hxk_NCSClient, uint64_t> data;
};

struct hxk_Portset {
  std::string name;
  std::string className;
  std::string gnsId;
  uint32_t gnsVersion = 0;
  uint32_t mtu = 1500;
  std::atomic<bool> quillan{false};
  // Port of each index, 0 when free: sized once at creation; slots are
  // written under the state mutex and read without it (SetSlot, Slot).
  std::vector<hxk_PortID> byIndex;
  hxk::net::Dispatch dispatch;
  // Shared with every view of its ports (PathView): while a send holds one,
  // the portset stays (DestroyPortset), so an input needs no count of its own.
  std::shared_ptr<const bool> viewed = std::make_shared<const bool>(true);
  std::shared_mutex acquire;
  // Found for an acquisition and not yet released: the portset stays
  // allocated until it drops to 0. Once gone is set (under the state mutex)
  // no acquisition finds it or keeps it.
  std::atomic<int> pins{0};
  bool gone = false;
  hxk_NCS ncs;
  std::vector<hxk_PortID> ports;
  std::atomic<void*> cls{nullptr};  // the class layer's record
};

namespace hxk::net {

inline void SetSlot(hxk_PortID& slot, hxk_PortID id) {
  std::atomic_ref<hxk_PortID>(slot).store(id, std::memory_order_release);
}
inline hxk_PortID Slot(hxk_PortID& slot) { return std::atomic_ref<hxk_PortID>(slot).load(std::memory_order_acquire); }

using ElemPtr = std::shared_ptr<hxk_IOChainElem>;

struct DispatchCounters {
  std::atomic<uint64_t> pkts[2] = {};
  std::atomic<uint64_t> bytes[2] = {};
};

// What the frame path reads of a port, made anew under the state mutex
// whenever one of these changes, and found without the mutex (Views). A
// batch holds the view it found: the back end, the chain's elements and the
// counters stay allocated until it is done, even if the port goes meanwhile.
struct PathView {
  const hxk::Host* host = nullptr;  // the host whose state holds the port
  hxk_Portset* ps = nullptr;        // kept by `viewed`
  std::shared_ptr<const bool> viewed;
  std::shared_ptr<DispatchCounters> counters;
  std::shared_ptr<Backend> backend;
  std::vector<ElemPtr> chains[2];  // in running order
  bool offload = false;
  bool blocked = false;  // a custom block
  bool uplink = false;   // asked of every frame a router receives
  // The class layer's record (its block and counters), null until the class
  // layer has one: a batch counts on it for as long as it holds the view.
  std::shared_ptr<PortExtra> cls;
  std::shared_ptr<const PktfilPort> pktfil;  // null: no filter
};
using ViewPtr = std::shared_ptr<const PathView>;

struct PortRec {
  hxk_PortID id = 0;
  hxk_Portset* ps = nullptr;
  uint32_t index = 0;
  PortOptions options;
  std::shared_ptr<DispatchCounters> counters = std::make_shared<DispatchCounters>();
  std::vector<ElemPtr> chains[2];
  hxk_NCS ncs;
  std::map<uint32_t, int> blocks;
  std::shared_ptr<PortExtra> cls;
  std::shared_ptr<const PktfilPort> pktfil;
  ViewPtr view;  // the published one
};

// Port ids are unique in the process, so the views of every host's ports
// share one table, in chunks that stay until the process ends. An id past
// the chunks has no slot and is read under the state mutex instead.
class Views {
 public:
  struct Slot {
    std::atomic<ViewPtr> view;
    // Copies of the view's facts that a frame asks for without needing the
    // view held: the uplink flag is stored before the host, so a reader that
    // finds its host finds the port's flag.
    std::atomic<const hxk::Host*> host{nullptr};
    std::atomic<bool> uplink{false};
  };
  static Views& Get() {
    static Views* v = new Views;  // frames may be sent during static teardown
    return *v;
  }
  Slot* Find(hxk_PortID id) {
    const uint64_t i = uint64_t(id) - kFirst;
    if (i >= kChunks * kChunk) return nullptr;
    Slot* chunk = chunks_[i / kChunk].load(std::memory_order_acquire);
    return chunk ? &chunk[i % kChunk] : nullptr;
  }
  // Under the state mutex.
  void Set(hxk_PortID id, const ViewPtr& v) {
    const uint64_t i = uint64_t(id) - kFirst;
    if (i >= kChunks * kChunk) return;
    Slot* chunk = chunks_[i / kChunk].load(std::memory_order_acquire);
    if (chunk == nullptr) {
      if (!v) return;
      std::lock_guard<std::mutex> g(mu_);  // hosts have mutexes of their own
      chunk = chunks_[i / kChunk].load(std::memory_order_acquire);
      if (chunk == nullptr) {
        chunk = new Slot[kChunk];
        chunks_[i / kChunk].store(chunk, std::memory_order_release);
      }
    }
    Slot& s = chunk[i % kChunk];
    s.view.store(v);
    s.uplink.store(v && v->uplink, std::memory_order_relaxed);
    s.host.store(v ? v->host : nullptr, std::memory_order_release);
  }

 private:
  static constexpr uint64_t kFirst = 0x4000001u;  // AllocPortID's first
  static constexpr uint64_t kChunk = 1024, kChunks = 4096;
  std::atomic<Slot*> chunks_[kChunks] = {};
  std::mutex mu_;
};

struct Rank {
  std::string name;
  std::string parent;  // the rank it was created after, if any
  bool base = false;
};

struct Client {
  hxk_NCSClientProps props;
  std::string name;
};


const char* const kBaseRanks[] = {"INPUT",      "OVERLAY_INPUT", "UPLINK_SW_LRO", "PRE_FILTER",
                                  "POST_INPUT", "POST_QUEUE",    "PRE_TERMINAL"};

struct MessageReg {
  hxk_Portset* ps;
  void* data;
  uint64_t mask;
  hxk_PortsetMessageCB cb;
  uint32_t module;
};

struct UplinkReg {
  uint32_t mask;
  hxk_UplinkEventCB cb;
  void* data;
  uint32_t module;
};

struct State {
  std::mutex mu;
  uint32_t max_total_ports = 1024;
  std::vector<std::shared_ptr<MessageReg>> messages;
  std::vector<std::shared_ptr<UplinkReg>> uplink_regs;
  std::vector<Rank> ranks;
  std::unordered_map<hxk_PortID, std::unique_ptr<PortRec>> ports;
  std::vector<std::unique_ptr<hxk_Portset>> portsets;
  std::map<hxk_NCSClient, Client> clients;
  hxk_NCSClient next_client = 1;
  uint64_t next_seq = 1;
  std::set<std::string> refused_elements;  // element names hxk_IOChainInsert refuses

  State() { ResetRanks(); }
  // A host that ends with ports left leaves no view of them behind.
  ~State();
  void ResetRanks() {
    ranks.clear();
    for (const char* r : kBaseRanks) ranks.push_back(Rank{r, "", true});
  }
  int RankIndex(const std::string& name) const {
    for (size_t i = 0; i < ranks.size(); ++i)
      if (ranks[i].name == name) return static_cast<int>(i);
    return -1;
  }
  bool DescendsFrom(const Rank& r, const std::string& ancestor) const {
    std::string p = r.parent;
    for (int hops = 0; !p.empty() && hops < 1024; ++hops) {
      if (p == ancestor) return true;
      int i = RankIndex(p);
      if (i < 0) return false;
      p = ranks[i].parent;
    }
    return false;
  }
  PortRec* Port(hxk_PortID id) {
    auto it = ports.find(id);
    return it == ports.end() ? nullptr : it->second.get();
  }
};

State& S();

// Under the state mutex, after every change of what a view holds.
void Publish(PortRec* p);
// Off its port already: no frame enters the element from now on, and those
// inside its function leave before this returns (not counting the caller's
// own, when it runs inside the element).
void QuiesceElem(hxk_IOChainElem* e);
void Unpublish(PortRec* p);

// The port's view for a frame of this host, or null.
inline ViewPtr FindView(hxk_PortID port) {
  if (Views::Slot* s = Views::Get().Find(port)) [[likely]] {
    ViewPtr v = s->view.load();
    return v && v->host == hxk::Host::Current() ? v : nullptr;
  }
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  return p ? p->view : nullptr;
}

using Removals = std::vector<std::pair<hxk_NCSRemoveFn, std::pair<hxk_NCSClient, uint64_t>>>;
// Under the state mutex: the storage's values go, their removal callbacks
// are collected to run once it is released.
void DropNCS(hxk_NCS& ncs, Removals& out);
void RunRemovals(const Removals& v);

// What this thread holds: (portset, exclusive, nested). A nested acquisition
// of a portset the thread already holds takes no lock.
struct Held {
  hxk_Portset* ps;
  bool exclusive;
  bool nested;
};
extern thread_local std::vector<Held> t_acquired;

void PostUplinkEvent(const std::string& name, uint32_t event);
// The distributed switch tells its port-state change for its zvPorts.
void PostPortState(hxk_PortID port, uint32_t state);

inline HXK_ReturnStatus CopyId(const std::string& id, char* buf, uint32_t len) {
  if (id.size() >= len) return HXK_LIMIT_EXCEEDED;
  std::memcpy(buf, id.c_str(), id.size() + 1);
  return HXK_OK;
}

}  // namespace hxk::net
