// A host with the service path module on the switch "vs1": guest, peer and
// service VM ports on in-memory back ends, a portset that forwards by
// destination MAC, and two stand-ins for the firewall's service insertion:
// a classifier on a guest's chains that tags chosen frames for steering,
// and a proxy on a service VM's input that names each packet's next hop.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hxk/chardev.h"
#include "hxk/gns.h"
#include "hxk/netstack_host.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "ozn_core.h"
#include "ozn_spf.h"
#include "platform/hxktest/host_fixture.h"

namespace spftest {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline constexpr const char* kGnsId = "01 02 03 04 05 06 07 08-09 0a 0b 0c 0d 0e 0f 10";
inline constexpr const char* kSpfZvPort = "spfPort0102030405060708";
inline const Mac kSpfMac = SPF_PORT_MAC_INIT;
inline constexpr uint16_t kTaggedType = 0x0800;  // the classifier tags IPv4 only

// An export of the loaded module (modules are loaded locally).
template <class Fn>
Fn Export(const char* name) {
  void* h = dlopen("oznt-spf.so", RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  Fn fn = reinterpret_cast<Fn>(dlsym(h, name));
  dlclose(h);
  return fn;
}
using AttrSetFn = HXK_ReturnStatus (*)(hxk_Pkt*, const hxk_uint8*, const hxk_uint8*, hxk_uint8);
using AttrGetRefFn = HXK_ReturnStatus (*)(hxk_Pkt*, hxk_uint8**, hxk_uint8**, hxk_uint8*);

// 24 bytes of service metadata: flags at 8, guest key at 12.
inline Bytes Meta(uint8_t flags, const Mac& guestKey) {
  Bytes m(24, 0);
  m[8] = flags;
  std::memcpy(m.data() + 12, guestKey.data(), 6);
  return m;
}

inline Bytes Frame(const Mac& dst, const Mac& src, uint16_t type, uint8_t fill = 0x5a) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  f.push_back(static_cast<uint8_t>(type >> 8));
  f.push_back(static_cast<uint8_t>(type));
  f.resize(64, fill);
  return f;
}

// What a stand-in element attaches: the next hop and the metadata.
struct Tagging {
  Mac nextHop{};
  Bytes meta;
};

class SpfTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    setenv("HXK_ROOT", root().c_str(), 1);
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-bfd", "ozn-vswitch", "oznt-swsec"}) Load(m);
    std::string why;
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "vxlan", "", &why), HXK_OK) << why;
    Load("ozn_gnl2");
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    // A portset of the switch's class that forwards by destination MAC; the
    // module picks it up when it loads.
    hxk::net::PortsetOptions o;
    o.name = "vs1";
    o.className = "spftest";
    o.gnsClassName = "vswitch";
    o.gnsId = kGnsId;
    ps_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID src, hxk_PktList* l) { Forward(src, l); });
    ASSERT_NE(ps_, nullptr);
    ASSERT_EQ(hxk_GNSAddZVPort(kGnsId, kSpfZvPort), HXK_OK);
    hxk::net::PortsetOptions other;
    other.name = "vs9";
    other.gnsClassName = "hostswitch";
    other.gnsId = "gns-vs9";
    other9_ = hxk::net::Switch::Get().CreatePortset(other);
    LoadSpf();
    attrSet_ = Export<AttrSetFn>("SPF_PelixPktAttrSet");
    attrGetRef_ = Export<AttrGetRefFn>("SPF_PelixPktAttrGetRef");
    ASSERT_NE(attrSet_, nullptr);
    ASSERT_NE(attrGetRef_, nullptr);
  }

  virtual void LoadSpf() { Load("oznt-spf"); }

  void TearDown() override {
    if (HasFailure() || getenv("SPF_TEST_LOG"))
      for (const std::string& l : host().logLines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    for (hxk_PortID p : ports_) {
      hxk_GNSPortDataClear(p, "com.talvor.ozn.spf.gvm");
      hxk_GNSPortDataClear(p, "com.talvor.ozn.spf.svm");
    }
    hxk_GNSHostPropClear("vs1", "com.talvor.ozn.spf.enabled");
    // Guest records go after a grace period.
    OZN_RCUDomainBarrier();
    host().drainEvents();
    {
      std::lock_guard<std::mutex> g(mu_);
      macs_.clear();
    }
    if (ps_) hxk::net::Switch::Get().DestroyPortset(ps_);
    if (other9_) hxk::net::Switch::Get().DestroyPortset(other9_);
    host().drainEvents();
    hxk::net::Switch::Get().Reset();
    scope_.reset();
    HostFixture::TearDown();
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0) << "packets left alive";
  }

  // The switch: runs of packets for one destination go to the port owning
  // that MAC as one list; unknown destinations go nowhere, broadcasts to
  // every VM port.
  void Forward(hxk_PortID src, hxk_PktList* list) {
    hxk_PktList run;
    hxk_PktListInit(&run);
    hxk_PortID runTo = 0;
    auto flush = [&] {
      if (runTo != 0 && runTo != src) hxk_PortOutput(runTo, &run, 1);
      else hxk_PktListReleaseAllPkts(&run);
      hxk_PktListInit(&run);
    };
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
      Mac dst{};
      hxk_PktCopyBytesOut(dst.data(), 6, 0, p);
      hxk_PortID to = 0;
      {
        std::lock_guard<std::mutex> g(mu_);
        auto it = macs_.find(dst);
        if (it != macs_.end()) to = it->second;
        if (dst == kSpfMac) to = spfPort_;
      }
      if (dst[0] & 1) {  // broadcast and multicast: a copy to every VM port
        flush();
        runTo = 0;
        Flood(src, p);
        continue;
      }
      if (to != runTo) flush();
      runTo = to;
      hxk_PktListAppendPkt(&run, p);
    }
    flush();
  }

  void Flood(hxk_PortID src, hxk_Pkt* p) {
    std::vector<hxk_PortID> to;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (const auto& [mac, port] : macs_)
        if (port != src) to.push_back(port);
    }
    for (hxk_PortID port : to) {
      hxk_Pkt* copy = nullptr;
      if (hxk_PktDup(p, &copy) != HXK_OK) continue;
      hxk_PktList one;
      hxk_PktListInit(&one);
      hxk_PktListAppendPkt(&one, copy);
      hxk_PortOutput(port, &one, 1);
    }
    hxk_PktRelease(p);
  }

  // A VM port with the MAC VmMac(n), on an in-memory back end unless given one.
  hxk_PortID AddVm(const std::string& name, uint8_t n, std::shared_ptr<hxk::net::Backend> backend = nullptr) {
    hxk::net::PortOptions o;
    o.name = name;
    o.mac = {0x02, 0, 0, 0, 0x10, n};
    auto mem = std::make_shared<hxk::net::MemPort>();
    o.backend = backend ? backend : mem;
    hxk_PortID p = hxk::net::Switch::Get().ConnectPort(ps_, o);
    EXPECT_NE(p, HXK_PORT_INVALID);
    ports_.push_back(p);
    mems_[p] = mem;
    std::lock_guard<std::mutex> g(mu_);
    macs_[o.mac] = p;
    return p;
  }
  static Mac VmMac(uint8_t n) { return {0x02, 0, 0, 0, 0x10, n}; }

  HXK_ReturnStatus Enable(const std::string& value = "true") {
    return hxk_GNSHostPropSet("vs1", "com.talvor.ozn.spf.enabled", value.data(), static_cast<uint32_t>(value.size()));
  }
  HXK_ReturnStatus SetSpMac(hxk_PortID p, const std::string& text) {
    return hxk_GNSPortDataSet(p, "com.talvor.ozn.spf.spmac", text.data(), static_cast<uint32_t>(text.size()),
                              HXK_GNS_PROP_POLICY);
  }
  HXK_ReturnStatus PortProp(hxk_PortID p, const char* key, const std::string& value = "true") {
    HXK_ReturnStatus st =
        hxk_GNSPortDataSet(p, key, value.data(), static_cast<uint32_t>(value.size()), HXK_GNS_PROP_POLICY);
    hxk_PortID spf = 0;
    if (hxk_PortFindByGNSPortID(kGnsId, kSpfZvPort, &spf) == HXK_OK) {
      std::lock_guard<std::mutex> g(mu_);
      spfPort_ = spf;
    }
    return st;
  }
  HXK_ReturnStatus MakeGuest(hxk_PortID p, const Mac& spMac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", spMac[0], spMac[1], spMac[2], spMac[3],
                  spMac[4], spMac[5]);
    EXPECT_EQ(SetSpMac(p, text), HXK_OK);
    return PortProp(p, "com.talvor.ozn.spf.gvm");
  }
  HXK_ReturnStatus MakeService(hxk_PortID p) { return PortProp(p, "com.talvor.ozn.spf.svm"); }

  // ---- the stand-ins: elements that tag as the firewall would ----
  struct Stub {
    SpfTest* test;
    Tagging tag;
    bool onlyTagged;  // the classifier tags kTaggedType frames only
  };
  static HXK_ReturnStatus StubElement(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
    auto* s = static_cast<Stub*>(priv);
    hxk_PktListIter it;
    for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
      hxk_Pkt* p = hxk_PktListIterGetPkt(&it);
      uint8_t type[2] = {};
      hxk_PktCopyBytesOut(type, 2, 12, p);
      if (s->onlyTagged && (type[0] << 8 | type[1]) != kTaggedType) continue;
      s->test->attrSet_(p, s->tag.nextHop.data(), s->tag.meta.data(), static_cast<uint8_t>(s->tag.meta.size()));
    }
    return HXK_OK;
  }
  // A test element at a rank of the core's (e.g. "PELIX_GVM_INPUT_PRE").
  static void InsertElement(hxk_PortID port, uint32_t chain, const char* rank, hxk_IOChainFn fn, void* priv) {
    char r[64];
    std::snprintf(r, sizeof r, "%s.%u", rank, OZN_BUILD_NUMBER);
    hxk_IOChainInsertProps p{};
    p.portID = port;
    p.name = "test-element";
    p.chain = chain;
    p.rank = r;
    p.fn = fn;
    p.priv = priv;
    hxk_IOChainHandle h = nullptr;
    EXPECT_EQ(hxk_IOChainInsert(&p, &h), HXK_OK);
  }
  Stub* AddStub(hxk_PortID port, uint32_t chain, const char* rank, Tagging tag, bool onlyTagged) {
    stubs_.push_back(std::make_unique<Stub>(Stub{this, std::move(tag), onlyTagged}));
    InsertElement(port, chain, rank, StubElement, stubs_.back().get());
    return stubs_.back().get();
  }
  // Tags the guest's IPv4 frames for the first hop; the guest key is its spMAC.
  Stub* Classify(hxk_PortID guest, const Mac& spMac, const Mac& firstHop, uint8_t flags = SPF_DIR_INPUT << 3) {
    return AddStub(guest, HXK_IOCHAIN_INPUT, "PELIX_GVM_INPUT_PRE", Tagging{firstHop, Meta(flags, spMac)}, true);
  }
  // What the service VM sends goes on to `next`.
  Stub* Proxy(hxk_PortID svm, const Mac& spMac, const Mac& next, uint8_t flags = SPF_DIR_INPUT << 3) {
    return AddStub(svm, HXK_IOCHAIN_INPUT, "PELIX_PROXY_INPUT", Tagging{next, Meta(flags, spMac)}, false);
  }

  void Send(hxk_PortID port, const std::vector<Bytes>& frames, uint32_t mapped = 0) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (const Bytes& f : frames) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(f, mapped));
    hxk_PortInput(port, &l);
  }
  std::vector<Bytes> Got(hxk_PortID port) { return mems_[port]->Take(); }

  // ---- the device ----
  struct Reply {
    HXK_ReturnStatus status;
    SPF_DevHeader hdr;
    Bytes out;
  };
  Reply Ioctl(uint32_t cmd, const Bytes& in, uint32_t outLen, const Bytes& outInit = {}) {
    Reply r{HXK_OK, {}, outInit};
    r.out.resize(outLen, 0);
    Bytes inCopy = in;
    r.hdr.inLen = static_cast<uint32_t>(in.size());
    r.hdr.outLen = outLen;
    r.hdr.inPtr = in.empty() ? 0 : reinterpret_cast<uint64_t>(inCopy.data());
    r.hdr.outPtr = outLen ? reinterpret_cast<uint64_t>(r.out.data()) : 0;
    int fd = hxku_open("/dev/ozn-spf", 0);
    EXPECT_GE(fd, 0);
    r.status = HXK_OK;
    if (hxku_ioctl(fd, cmd, &r.hdr) < 0) r.status = hxku_last_status();
    hxku_close(fd);
    return r;
  }
  static Bytes NameRec(const std::string& id, const std::string& portId = "", const std::string& mac = "") {
    Bytes b(SPF_DEV_NAME_REC_LEN, 0);
    std::memcpy(b.data(), id.data(), std::min<size_t>(id.size(), 127));
    std::memcpy(b.data() + SPF_DEV_PORT_ID_OFF, portId.data(), std::min<size_t>(portId.size(), 47));
    std::memcpy(b.data() + SPF_DEV_MAC_OFF, mac.data(), std::min<size_t>(mac.size(), 17));
    return b;
  }
  static Bytes PortRec(hxk_PortID p) {
    Bytes b(4);
    std::memcpy(b.data(), &p, 4);
    return b;
  }
  static uint64_t U64(const Bytes& b, size_t off) {
    uint64_t v;
    std::memcpy(&v, b.data() + off, 8);
    return v;
  }
  static uint32_t U32(const Bytes& b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
  }
  // Guest counters: block 0 input, 1 output; counter k from 1.
  uint64_t Gvm(hxk_PortID p, int block, int k) {
    Reply r = Ioctl(SPF_CMD_GVM_STATS, PortRec(p), SPF_GVM_STATS_LEN);
    EXPECT_EQ(r.status, HXK_OK);
    return r.status == HXK_OK ? U64(r.out, 112 * block + 8 * (k - 1)) : ~0ull;
  }
  uint64_t Svm(hxk_PortID p, int k) {
    Reply r = Ioctl(SPF_CMD_SVM_STATS, PortRec(p), SPF_SVM_STATS_LEN);
    EXPECT_EQ(r.status, HXK_OK);
    return r.status == HXK_OK ? U64(r.out, 8 * (k - 1)) : ~0ull;
  }
  uint64_t SpfPortStat(int k) {
    Reply r = Ioctl(SPF_CMD_SPFPORT_STATS, NameRec("vs1"), SPF_SPFPORT_STATS_LEN);
    EXPECT_EQ(r.status, HXK_OK);
    return r.status == HXK_OK ? U64(r.out, 8 * (k - 1)) : ~0ull;
  }

  std::unique_ptr<hxk::Host::Scope> scope_;

 public:
  hxk_Portset* ps_ = nullptr;
  hxk_Portset* other9_ = nullptr;
  std::vector<hxk_PortID> ports_;
  std::map<hxk_PortID, std::shared_ptr<hxk::net::MemPort>> mems_;
  std::mutex mu_;
  std::map<Mac, hxk_PortID> macs_;
  hxk_PortID spfPort_ = 0;
  std::vector<std::unique_ptr<Stub>> stubs_;
  AttrSetFn attrSet_ = nullptr;
  AttrGetRefFn attrGetRef_ = nullptr;
};

}  // namespace spftest
