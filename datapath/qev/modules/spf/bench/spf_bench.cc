// One service-path hop against a plain port-to-port forward on the same
// switch, in one run. Batches of 32 64-byte frames; items are frames.
//  - Departure: a guest's tagged frames steered through the service-path
//    port to a service VM, restored there. Peer: the same frames, tagged
//    the same way, from a port that is no guest, forwarded to a VM port.
//  - Return: tagged frames a service VM sends, through the service-path
//    port back into the guest's chain and on to the peer. Peer: the same
//    frames from a port without the module, forwarded to the peer.
// The switch forwards by destination MAC; back ends drop what they get.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hxk/gns.h"
#include "hxk/netstack_host.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "ozn_core.h"
#include "ozn_spf.h"
#include "platform/hxk/host.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
constexpr size_t kBatch = 32;
constexpr const char* kGnsId = "01 02 03 04 05 06 07 08-09 0a 0b 0c 0d 0e 0f 10";
const Mac kSpfMac = SPF_PORT_MAC_INIT;
const Mac kSpG = {0x02, 0xaa, 0, 0, 0, 1};
using AttrSetFn = HXK_ReturnStatus (*)(hxk_Pkt*, const hxk_uint8*, const hxk_uint8*, hxk_uint8);
AttrSetFn gAttrSet;

Mac VmMac(uint8_t n) { return {0x02, 0, 0, 0, 0x10, n}; }

Bytes Frame(const Mac& dst, const Mac& src) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  f.insert(f.end(), {0x08, 0x00});
  f.resize(64, 0x5a);
  return f;
}

struct Tag {
  Mac next;
  uint8_t meta[24];
};

HXK_ReturnStatus Tagger(hxk_IOChainHandle, hxk_PortID, hxk_PktList* l, void* priv) {
  auto* t = static_cast<Tag*>(priv);
  hxk_PktListIter it;
  for (hxk_PktListIterStart(l, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it))
    gAttrSet(hxk_PktListIterGetPkt(&it), t->next.data(), t->meta, 24);
  return HXK_OK;
}

// Counts what it is given and drops it.
class CountPort : public hxk::net::Backend {
 public:
  void Write(hxk_PortID, hxk_PktList* list) override {
    count += hxk_PktListGetCount(list);
    hxk_PktListReleaseAllPkts(list);
  }
  uint64_t count = 0;
};

class Bench {
 public:
  Bench() : host_(Config()), scope_(host_) {
    setenv("HXK_ROOT", host_.config().root.c_str(), 1);
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-bfd", "ozn-vswitch", "oznt-swsec"})
      if (host_.load(m, {}) != HXK_OK) std::abort();
    std::string why;
    if (hxk::stack::AddNetstack(host_, "vxlan", "", &why) != HXK_OK) std::abort();
    if (host_.load("ozn_gnl2", {}) != HXK_OK) std::abort();
    hxk::net::PortsetOptions o;
    o.name = "vs1";
    o.className = "spfbench";
    o.gnsClassName = "vswitch";
    o.gnsId = kGnsId;
    ps_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID, hxk_PktList* l) { Forward(l); });
    hxk_GNSAddZVPort(kGnsId, "spfPort0102030405060708");
    if (host_.load("oznt-spf", {}) != HXK_OK) std::abort();
    void* h = dlopen("oznt-spf.so", RTLD_NOW | RTLD_NOLOAD);
    gAttrSet = reinterpret_cast<AttrSetFn>(dlsym(h, "SPF_PelixPktAttrSet"));
    dlclose(h);
    // 1 guest, 2 peer, 3 service VM, 4 plain sender, 5 plain receiver.
    for (uint8_t n = 1; n <= 5; ++n) {
      hxk::net::PortOptions po;
      po.name = "vm" + std::to_string(n);
      po.mac = VmMac(n);
      backends_[n] = std::make_shared<CountPort>();
      po.backend = backends_[n];
      port_[n] = hxk::net::Switch::Get().ConnectPort(ps_, po);
      owner_[n] = port_[n];
    }
    const char* t = "true";
    if (hxk_GNSHostPropSet("vs1", "com.talvor.ozn.spf.enabled", t, 4) != HXK_OK ||
        hxk_GNSPortDataSet(port_[1], "com.talvor.ozn.spf.spmac", "02:aa:00:00:00:01", 17, 0) != HXK_OK ||
        hxk_GNSPortDataSet(port_[1], "com.talvor.ozn.spf.gvm", t, 4, 0) != HXK_OK ||
        hxk_GNSPortDataSet(port_[3], "com.talvor.ozn.spf.svm", t, 4, 0) != HXK_OK ||
        hxk_PortFindByGNSPortID(kGnsId, "spfPort0102030405060708", &spfPort_) != HXK_OK)
      std::abort();
    std::memset(tags_, 0, sizeof tags_);
    for (Tag& g : tags_) {
      g.meta[8] = SPF_DIR_INPUT << 3;
      std::memcpy(g.meta + 12, kSpG.data(), 6);
    }
    tags_[0].next = VmMac(3);  // the guest's first hop
    tags_[1].next = kSpfMac;   // back from the service VM
    tags_[2].next = VmMac(5);  // the plain sender's tag, read by no one
    Insert(port_[1], "PELIX_GVM_INPUT_PRE", &tags_[0]);
    Insert(port_[3], "PELIX_PROXY_INPUT", &tags_[1]);
    Insert(port_[4], "PELIX_GVM_INPUT_PRE", &tags_[2]);
  }
  ~Bench() {
    hxk_GNSPortDataClear(port_[1], "com.talvor.ozn.spf.gvm");
    hxk_GNSPortDataClear(port_[3], "com.talvor.ozn.spf.svm");
    hxk_GNSHostPropClear("vs1", "com.talvor.ozn.spf.enabled");
    OZN_RCUDomainBarrier();
    hxk::net::Switch::Get().DestroyPortset(ps_);
    hxk::net::Switch::Get().Reset();
  }
  void Send(uint8_t from, const Bytes& frame) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (size_t i = 0; i < kBatch; ++i) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frame));
    hxk_PortInput(port_[from], &l);
  }

 private:
  void Insert(hxk_PortID port, const char* rank, Tag* tag) {
    char r[64];
    std::snprintf(r, sizeof r, "%s.%u", rank, OZN_BUILD_NUMBER);
    hxk_IOChainInsertProps p{};
    p.portID = port;
    p.name = "bench-tagger";
    p.chain = HXK_IOCHAIN_INPUT;
    p.rank = r;
    p.fn = Tagger;
    p.priv = tag;
    hxk_IOChainHandle h = nullptr;
    if (hxk_IOChainInsert(&p, &h) != HXK_OK) std::abort();
  }
  // A run of frames to one destination goes out as one list.
  void Forward(hxk_PktList* list) {
    hxk_Pkt* first = hxk_PktListGetFirstPkt(list);
    if (first == nullptr) return;
    uint8_t dst[6];
    hxk_PktCopyBytesOut(dst, 6, 0, first);
    hxk_PortID to = std::memcmp(dst, kSpfMac.data(), 6) == 0 ? spfPort_ : dst[5] < 8 ? owner_[dst[5]] : 0;
    if (to == 0) {
      hxk_PktListReleaseAllPkts(list);
      return;
    }
    hxk_PortOutput(to, list, 1);
  }
  static hxk::HostConfig Config() {
    hxk::HostConfig c;
    c.name = "spf-bench";
    c.root = std::filesystem::temp_directory_path() / ("spf-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(c.root);
    return c;
  }
  hxk::Host host_;
  hxk::Host::Scope scope_;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID port_[6] = {};
  hxk_PortID owner_[8] = {};
  hxk_PortID spfPort_ = 0;
  Tag tags_[3];

 public:
  std::shared_ptr<CountPort> backends_[6];
};

Bench& B() {
  static Bench* b = new Bench();
  return *b;
}

// `to` must get every frame: the road under test was taken.
void Run(benchmark::State& state, uint8_t from, uint8_t to, const Bytes& frame) {
  Bench& b = B();
  uint64_t before = b.backends_[to]->count;
  for (auto _ : state) b.Send(from, frame);
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (b.backends_[to]->count - before != state.iterations() * kBatch) state.SkipWithError("frames went astray");
}

// Guest to service VM through the service-path port.
void BM_SpfDepartureHop(benchmark::State& state) { Run(state, 1, 3, Frame(VmMac(2), VmMac(1))); }
// Service VM back through the service-path port into the guest and on.
void BM_SpfReturnHop(benchmark::State& state) { Run(state, 3, 2, Frame(VmMac(2), VmMac(1))); }
// Peer: a tagged frame between two ports without the module.
void BM_PlainForwardPeer(benchmark::State& state) { Run(state, 4, 5, Frame(VmMac(5), VmMac(4))); }

}  // namespace

BENCHMARK(BM_PlainForwardPeer);
BENCHMARK(BM_SpfDepartureHop);
BENCHMARK(BM_SpfReturnHop);
BENCHMARK_MAIN();
