// Receive filters on the uplinks: a NIC that steers frames by the filters
// the switch programs into it, vNIC MACs following their lcores (by hand and
// by the balancer under a numbered stream), the NIC refusing filters, losing
// and regaining the capability, encapsulation filters, and the report.
#include <thread>
#include <tuple>

#include "common/testing/netns.h"
#include "gnl2_fixture.h"
#include "hxk/netstack_host.h"
#include "hxk/port_overlay_filter.h"
#include "hxk/port_services.h"
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"
#include "quillan_host.h"
#include "quillan_lb.h"
#include "quillan_offload.h"

namespace {

using namespace quillan_test;
using namespace ozn::quillan;

constexpr uint64_t kQueueBase = 1000;  // queue q's driver handle
constexpr uint32_t kRxQueues = 4;      // with lcores 0 and 1: 0, 2 on lcore 0; 1, 3 on lcore 1

// A NIC whose receive side steers each frame to the queue of the filter
// matching its destination MAC (queue 0 without one); filters beyond its
// capacity are refused.
struct FilterNic {
  struct Filter {
    uint64_t queue;
    uint32_t cls;
    uint8_t key[16];
  };
  std::mutex mu;
  std::vector<std::deque<hxk_QuillanMbuf*>> rx = std::vector<std::deque<hxk_QuillanMbuf*>>(kRxQueues);
  std::map<uint32_t, Filter> filters;
  uint32_t nextID = 1;
  size_t capacity = 64;
  std::vector<std::tuple<uint32_t, uint32_t, Bytes>> polled;  // (queue, lcore, frame)

  static FilterNic* Of(void* h) { return static_cast<FilterNic*>(h); }
  static HXK_ReturnStatus Apply(void* h, uint64_t queue, const QuillanRxFilterDesc* d, uint32_t* id, uint32_t) {
    FilterNic* n = Of(h);
    std::lock_guard<std::mutex> g(n->mu);
    if (n->filters.size() >= n->capacity) return HXK_NO_RESOURCES;
    Filter f{queue, d->cls, {}};
    std::memcpy(f.key, d->key, 16);
    *id = n->nextID++;
    n->filters[*id] = f;
    return HXK_OK;
  }
  static HXK_ReturnStatus Remove(void* h, uint64_t queue, uint32_t id) {
    FilterNic* n = Of(h);
    std::lock_guard<std::mutex> g(n->mu);
    auto it = n->filters.find(id);
    if (it == n->filters.end() || it->second.queue != queue) return HXK_NOT_FOUND;
    n->filters.erase(it);
    return HXK_OK;
  }
  static HXK_ReturnStatus Rx(void* h, uint32_t lcore, uint32_t q, hxk_QuillanMbuf** pkts, uint32_t n, uint32_t* done) {
    FilterNic* nic = Of(h);
    std::lock_guard<std::mutex> g(nic->mu);
    uint32_t k = 0;
    for (; k < n && !nic->rx[q].empty(); ++k) {
      pkts[k] = nic->rx[q].front();
      nic->rx[q].pop_front();
      uint8_t* d = hxk_QuillanMbufData(pkts[k]);
      nic->polled.emplace_back(q, lcore, Bytes(d, d + pkts[k]->dataLen));
    }
    *done = k;
    return HXK_OK;
  }
  static HXK_ReturnStatus Tx(void*, uint32_t, uint32_t, hxk_QuillanMbuf** pkts, uint32_t n, uint32_t* done) {
    for (uint32_t i = 0; i < n; ++i) hxk_QuillanMbufFree(pkts[i], 0);
    *done = n;
    return HXK_OK;
  }
  static HXK_ReturnStatus Link(void*, QuillanLinkStatus* s) {
    *s = QuillanLinkStatus{1, 10000, 1};
    return HXK_OK;
  }
  static HXK_ReturnStatus Nop(void*, uint64_t) { return HXK_OK; }

  // The queue a MAC filter steers `mac` to, -1 without one.
  int QueueOf(const Mac& mac) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& [id, f] : filters)
      if (f.cls == 1 && std::memcmp(f.key, mac.data(), 6) == 0) return static_cast<int>(f.queue - kQueueBase);
    return -1;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return filters.size();
  }
  void Arrive(const Bytes& f) {
    int q = QueueOf(Mac{f[0], f[1], f[2], f[3], f[4], f[5]});
    hxk_QuillanMbuf* m = FrameMbuf(f);
    ASSERT_NE(m, nullptr);
    std::lock_guard<std::mutex> g(mu);
    rx[q < 0 ? 0 : q].push_back(m);
  }
  ~FilterNic() {
    for (auto& q : rx)
      for (hxk_QuillanMbuf* m : q) hxk_QuillanMbufFree(m, 0);
  }
};

const Mac kMac3{0x02, 0, 0, 0, 0, 3}, kRemote{0x02, 0, 0, 0, 0, 0x99}, kOverlay{0x02, 0, 0, 0, 0, 0x77};

HXK_ReturnStatus PortSet(QuillanPort* p, const char* key, Bytes data) {
  Bytes rec = Passthru(key, data);
  uint32_t outLen = 0;
  return Ops()->commandPort(p, QUILLAN_SW_CMD_PASSTHRU_SET, 0, rec.data(), static_cast<uint32_t>(rec.size()), nullptr,
                            &outLen);
}
HXK_ReturnStatus SetStaticMac(QuillanPort* p, const Mac& mac) {
  Bytes d(212, 0);
  d[0] = 1;
  std::copy(mac.begin(), mac.end(), d.begin() + 4);
  return PortSet(p, "ozn.quillan.frp.port", d);
}

// A port's filter report, parsed.
struct Placement {
  uint32_t slot, queue;
  uint64_t id;
};
struct Record {
  uint16_t type;
  Bytes key;
  std::vector<Placement> at;
};
struct Report {
  HXK_ReturnStatus st;
  uint32_t len;
  uint16_t uplink = 0;
  std::vector<Record> records;
};
template <typename T>
T Get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
Report ReportOf(QuillanSwitch* sw, uint32_t slot, uint32_t cap = 4096) {
  std::vector<uint8_t> buf(cap);
  Report r{};
  r.len = cap;
  r.st = Quillan_TesQGetRxFilterInfo(sw, slot, buf.data(), &r.len);
  if (r.st != HXK_OK) return r;
  const uint8_t* b = buf.data();
  EXPECT_EQ(Get<uint32_t>(b), sw->swID);
  EXPECT_EQ(Get<uint32_t>(b + 4), slot);
  EXPECT_EQ(Get<uint32_t>(b + 8), r.len);
  r.uplink = Get<uint16_t>(b + 12);
  uint32_t at = 16;
  for (uint16_t i = 0, n = Get<uint16_t>(b + 14); i < n; ++i) {
    const uint8_t* x = b + at;
    Record rec{Get<uint16_t>(x), Bytes(x + 8, x + 8 + Get<uint16_t>(x + 4)), {}};
    const uint8_t* p = x + 8 + rec.key.size();
    for (uint16_t k = 0; k < Get<uint16_t>(x + 6); ++k, p += 16)
      rec.at.push_back({Get<uint32_t>(p), Get<uint32_t>(p + 4), Get<uint64_t>(p + 8)});
    EXPECT_EQ(Get<uint16_t>(x + 2), p - x);
    at += Get<uint16_t>(x + 2);
    r.records.push_back(rec);
  }
  EXPECT_EQ(at, r.len);
  return r;
}

class TesQHost : public QuillanHost {
 protected:
  struct Vnic {
    Port p;
    std::unique_ptr<VnicBackend> g = std::make_unique<VnicBackend>();
    QuillanPort* port() const { return p.out.port; }
  };

  // A switch on lcores 0 and 1 with an uplink whose NIC offers filters.
  // The balancer starts switched off (mode 0) and passes every 200 ms when
  // `balancing`. Given a portset set up for the enhanced datapath, the
  // switch runs it on lcore 0 alone and is reached through the host's
  // command routes.
  void Build(bool balancing = false, hxk_Portset* enhanced = nullptr) {
    ps_ = enhanced ? enhanced : MakePortset("ps1");
    if (balancing) {
      ASSERT_EQ(SetLBMode(0), HXK_OK);
      quillanLBPeriodUs = 200000;
    }
    upID_ = hxk::net::Switch::Get().ConnectPort(ps_, hxk::net::PortOptions{"pnic0", true, nullptr});
    if (enhanced) {
      void* h = nullptr;
      ASSERT_EQ(hxk_QuillanPortsetActivate(ps_, 128, &h), HXK_OK);
      sw_ = static_cast<QuillanSwitch*>(h);
      StartLcore(sw_, 0);
    } else {
      sw_ = Activate("ps1");
      ASSERT_NE(sw_, nullptr);
      StartLcore(sw_, 1);
    }
    auto nic = std::make_shared<FilterNic>();
    keep_ = nic;
    nic_ = nic.get();
    static const QuillanUplinkDpOps dp = {1, nullptr, nullptr, FilterNic::Tx, FilterNic::Rx, FilterNic::Link,
                                          nullptr, nullptr};
    static const QuillanUplinkQueueOps qo = {1, nullptr, nullptr, nullptr, nullptr, FilterNic::Nop, FilterNic::Nop};
    QuillanUplinkAttach ua{&dp, &qo, nic_, 0, 2, kRxQueues, 0, 0, upID_};
    QuillanAttachOut out{};
    ASSERT_EQ(enhanced ? hxk_QuillanPortAttach(ps_, upID_, QUILLAN_PORT_UPLINK, &ua, &out)
                       : Ops()->attachPort(sw_, QUILLAN_PORT_UPLINK, &ua, &out),
              HXK_OK);
    up_ = out.port;
    uint8_t list[8 + 8 * kRxQueues] = {kRxQueues};
    for (uint64_t q = 0; q < kRxQueues; ++q) {
      uint64_t h = kQueueBase + q;
      std::memcpy(list + 8 + 8 * q, &h, 8);
    }
    ASSERT_EQ(rte_port_uplink_reader_set_qid(up_, list), HXK_OK);
    OfferFilters(true, false);
    ASSERT_EQ(Ops()->enablePort(up_), HXK_OK);
  }
  static HXK_ReturnStatus SetLBMode(uint32_t mode) {
    uint32_t v[6] = {0, mode, 100, 70, 10, 900};
    return hxk_GNSHostPropSet("ps1", "com.talvor.ozn.quillan.loadbal", v, sizeof v);
  }
  // What the NIC reports and the uplink's capability query.
  void OfferFilters(bool filters, bool encap) {
    struct {
      QuillanUplinkRxfApplyFn apply;
      QuillanUplinkRxfRemoveFn remove;
    } ops{FilterNic::Apply, FilterNic::Remove};
    hxk::quillan::SetUplinkCapability(upID_, 21, filters ? &ops : nullptr, sizeof ops);
    uint8_t one = 1;
    hxk::quillan::SetUplinkCapability(upID_, 38, encap ? &one : nullptr, 1);
    ASSERT_EQ(PortSet(up_, "ozn.quillan.query.hw.cap", {}), HXK_OK);
  }
  // A VM world known before the attach gives the balancer the port.
  Vnic AddVnic(const std::string& name, Mac mac, bool withMac = true, uint32_t world = 0) {
    Vnic v;
    v.p = Connect(ps_, name, mac);
    if (world != 0) hxk::quillan::SetPortVM(v.p.id, world);
    QuillanVnicAttach a = VnicRecord(*v.g, v.p.id);
    EXPECT_EQ(Ops()->attachPort(sw_, QUILLAN_PORT_VNIC, &a, &v.p.out), HXK_OK);
    if (withMac) {
      EXPECT_EQ(SetStaticMac(v.port(), mac), HXK_OK);
    }
    EXPECT_EQ(Ops()->enablePort(v.port()), HXK_OK);
    return v;
  }
  // The port's directions to `lcore` (the receive one too unless txOnly),
  // its filters after them.
  void MoveTo(const Vnic& v, uint32_t lcore, bool txOnly = false) {
    QuillanPort* p = v.port();
    Quillan_FastpathWriteLock();
    if (!txOnly) p->readerOps->f_migrate_set(p->reader, Quillan_FastpathOf(sw_, lcore), 0, lcore);
    p->writerOps->f_migrate_set(p->writer, Quillan_FastpathOf(sw_, lcore), 0, lcore);
    Quillan_FastpathWriteUnlock();
    ASSERT_TRUE(Eventually([&] { return p->writerOps->f_lcore_get(p->writer, 0) == lcore; }));
    ASSERT_EQ(Quillan_TesQPortMigrate(sw_, p->index, lcore, true), HXK_OK);
  }
  void TearDownSwitch(std::vector<Vnic*> vnics) {
    for (Vnic* v : vnics) {
      ASSERT_EQ(Ops()->disablePort(v->port()), HXK_OK);
      ASSERT_EQ(Ops()->detachPort(v->port()), HXK_OK);
    }
    ASSERT_EQ(Ops()->disablePort(up_), HXK_OK);
    EXPECT_EQ(nic_->Count(), 0u) << "every filter left the NIC with its port";
    ASSERT_EQ(Ops()->detachPort(up_), HXK_OK);
    ASSERT_EQ(Ops()->deactivateSW(sw_), HXK_OK);
    hxk_NetEventPortsetEventPost(ps_, kDeactivate, ps_);
    hxk::quillan::SetUplinkCapability(upID_, 21, nullptr, 0);
  }

  hxk_Portset* ps_ = nullptr;
  hxk_PortID upID_ = 0;
  QuillanSwitch* sw_ = nullptr;
  QuillanPort* up_ = nullptr;
  FilterNic* nic_ = nullptr;
};

// Each vNIC's MAC steers its frames to the lowest queue its lcore polls;
// moved to the other lcore, its filter follows; the report shows where each
// filter sits; a disabled port takes its filter off the NIC.
TEST_F(TesQHost, FramesFromTheNetworkArriveOnThePortsLcore) {
  Build();
  Vnic v1 = AddVnic("v1", kMac1), v2 = AddVnic("v2", kMac2), bare = AddVnic("v3", kMac3, false);
  EXPECT_EQ(nic_->QueueOf(kMac1), 0);
  EXPECT_EQ(nic_->QueueOf(kMac2), 0);
  EXPECT_EQ(nic_->Count(), 2u) << "a vNIC without a MAC of its own gets no filter";

  MoveTo(v2, 1);
  EXPECT_EQ(nic_->QueueOf(kMac2), 1) << "lcore 1's lowest queue";
  EXPECT_EQ(nic_->QueueOf(kMac1), 0);
  EXPECT_EQ(nic_->Count(), 2u);

  for (uint32_t i = 0; i < 20; ++i) {
    nic_->Arrive(NumberedUdp(i, kRemote, kMac1, 2000));
    nic_->Arrive(NumberedUdp(i, kRemote, kMac2, 2000));
  }
  ASSERT_TRUE(Eventually([&] { return v1.g->Got().size() == 20 && v2.g->Got().size() == 20; }))
      << v1.g->Got().size() << " and " << v2.g->Got().size();
  {
    std::lock_guard<std::mutex> g(nic_->mu);
    ASSERT_EQ(nic_->polled.size(), 40u);
    for (auto& [q, lcore, f] : nic_->polled) {
      bool toV2 = f[5] == kMac2[5];
      EXPECT_EQ(q, toV2 ? 1u : 0u);
      EXPECT_EQ(lcore, toV2 ? 1u : 0u) << "polled by the port's own lcore";
    }
  }
  for (Vnic* v : {&v1, &v2}) {
    std::vector<Bytes> got = v->g->Got();
    for (uint32_t i = 0; i < got.size(); ++i) EXPECT_EQ(SeqOf(got[i]), i);
  }

  const uint32_t upSlot = up_->index;
  Report r2 = ReportOf(sw_, v2.port()->index);
  ASSERT_EQ(r2.st, HXK_OK);
  EXPECT_EQ(r2.uplink, 0u);
  ASSERT_EQ(r2.records.size(), 1u);
  EXPECT_EQ(r2.records[0].type, 0u);
  EXPECT_EQ(r2.records[0].key, (Bytes{0x02, 0, 0, 0, 0, 2, 0, 0}));
  ASSERT_EQ(r2.records[0].at.size(), 1u);
  EXPECT_EQ(r2.records[0].at[0].slot, upSlot);
  EXPECT_EQ(r2.records[0].at[0].queue, 1u);
  Report ru = ReportOf(sw_, upSlot);
  ASSERT_EQ(ru.st, HXK_OK);
  EXPECT_EQ(ru.uplink, 1u);
  ASSERT_EQ(ru.records.size(), 2u);
  std::map<uint32_t, uint32_t> queueOfOwner;
  for (auto& rec : ru.records) queueOfOwner[rec.at.at(0).slot] = rec.at.at(0).queue;
  EXPECT_EQ(queueOfOwner, (std::map<uint32_t, uint32_t>{{v1.port()->index, 0}, {v2.port()->index, 1}}));

  // sizes: a vNIC's filter with one uplink 16 + 40, the uplink's two 16 + 80
  for (auto [slot, need] : {std::pair<uint32_t, uint32_t>{v2.port()->index, 56u}, {upSlot, 96u}}) {
    Report small = ReportOf(sw_, slot, need - 1);
    EXPECT_EQ(small.st, HXK_LIMIT_EXCEEDED) << slot;
    EXPECT_EQ(small.len, need) << slot;
  }
  EXPECT_EQ(ReportOf(sw_, 77).st, HXK_NOT_READY) << "a free slot";
  EXPECT_EQ(ReportOf(sw_, QUILLAN_MAX_PORTS).st, HXK_BAD_PARAM);
  Report rb = ReportOf(sw_, bare.port()->index);
  ASSERT_EQ(rb.st, HXK_OK);
  EXPECT_TRUE(rb.records.empty());

  ASSERT_EQ(Ops()->disablePort(v2.port()), HXK_OK);
  EXPECT_EQ(nic_->QueueOf(kMac2), -1);
  EXPECT_EQ(nic_->Count(), 1u);
  EXPECT_EQ(ReportOf(sw_, v2.port()->index).st, HXK_NOT_READY) << "its filters went with it";
  EXPECT_EQ(Quillan_TesQPortMigrate(sw_, v2.port()->index, 0, true), HXK_NOT_FOUND);
  ASSERT_EQ(Ops()->enablePort(v2.port()), HXK_OK);
  EXPECT_EQ(nic_->QueueOf(kMac2), 0) << "enabled again on lcore 0, as first placed";
  TearDownSwitch({&v1, &v2, &bare});
  EXPECT_EQ(hxk_QuillanMbufInUse(), 0u);
}

// The NS view of an uplink's receive queues, read through the device as a
// measuring tool does: each queue's block lists the filters placed on it.
TEST_F(TesQHost, TheNsViewListsTheFiltersOfEachReceiveQueue) {
  Build();
  Vnic v1 = AddVnic("v1", kMac1), v2 = AddVnic("v2", kMac2);
  MoveTo(v2, 1);
  struct __attribute__((packed)) {
    uint32_t inLen, outLen;
    uint64_t inPtr, outPtr;
  } args{};
  auto ask = [&](uint32_t slotWord, std::vector<uint8_t>* out) {
    const uint32_t req[5] = {0xBEEFBEEFu, 0, 0x57A72004u, sw_->swID, slotWord};
    args = {sizeof req, static_cast<uint32_t>(out->size()), reinterpret_cast<uint64_t>(req),
            reinterpret_cast<uint64_t>(out->data())};
    int fd = hxku_open("/dev/quillan", 0);
    EXPECT_GE(fd, 0);
    int rc = hxku_ioctl(fd, 0xEDED3001u, &args);
    HXK_ReturnStatus st = static_cast<HXK_ReturnStatus>(rc == 0 ? 0u : hxku_last_status());
    hxku_close(fd);
    return st;
  };
  constexpr uint32_t kNeeded = 12 + 32 * (16 + 512 * 24) + 1;
  std::vector<uint8_t> small(kNeeded - 1), out(kNeeded);
  const uint32_t upSlot = up_->index;
  EXPECT_EQ(ask(upSlot, &small), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(args.outLen, kNeeded);
  EXPECT_EQ(ask(v1.port()->index, &out), HXK_NOT_READY) << "a vNIC's queues are not asked for";
  // The slot is a 16-bit field: what stands above it is not read.
  ASSERT_EQ(ask(0xABCD0000u | upSlot, &out), HXK_OK);
  const uint8_t* b = out.data();
  EXPECT_EQ(Get<uint32_t>(b), 0xF00DF00Du);
  EXPECT_EQ(Get<uint32_t>(b + 8), 0x57A72004u);
  struct Entry {
    uint32_t type, owner;
    Bytes mac;
    bool operator==(const Entry&) const = default;
  };
  std::map<uint64_t, std::vector<Entry>> queues;
  uint32_t at = 12;
  for (int q = 0; q < 32; ++q) {
    const uint32_t len = Get<uint32_t>(b + at), n = Get<uint32_t>(b + at + 4);
    ASSERT_EQ(len, 16 + 24 * n);
    EXPECT_EQ(Get<uint64_t>(b + at + 8), uint64_t(q));
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* e = b + at + 16 + 24 * i;
      queues[q].push_back({Get<uint32_t>(e), Get<uint32_t>(e + 4), Bytes(e + 8, e + 14)});
      EXPECT_EQ(Bytes(e + 14, e + 24), Bytes(10, 0)) << "a MAC filter has no overlay part";
    }
    at += len;
  }
  EXPECT_EQ(args.outLen, at);
  EXPECT_EQ(queues, (std::map<uint64_t, std::vector<Entry>>{
                        {0, {{1, v1.port()->index, Bytes(kMac1.begin(), kMac1.end())}}},
                        {1, {{1, v2.port()->index, Bytes(kMac2.begin(), kMac2.end())}}}}));
  TearDownSwitch({&v1, &v2});
}

// IPFIX of a port of the enhanced datapath: the datapath samples it itself,
// told the rate as the port's configuration comes and changes, told again
// when the port comes back to it, and told to stop when the configuration
// goes.
TEST_F(TesQHost, IpfixOfAnEnhancedPortIsHandedToTheDatapath) {
  Load("oznt-ipfix");
  Build(false, MakePortset("ps2", true));
  hxk::net::PortOptions po{"vm1", false, std::make_shared<hxk::net::MemPort>()};
  po.gnsPortId = "1001";
  hxk_GNSAddZVPort("gns-ps2", "1001");
  const hxk_PortID vm = hxk::net::Switch::Get().ConnectPort(ps_, po);
  VnicBackend g;
  auto attach = [&] {
    QuillanVnicAttach a = VnicRecord(g, vm);
    QuillanAttachOut out{};
    EXPECT_EQ(hxk_QuillanPortAttach(ps_, vm, QUILLAN_PORT_VNIC, &a, &out), HXK_OK);
    host().drainEvents();
    return out.port;
  };
  auto configure = [&](uint32_t rate) {
    uint8_t prop[184] = {};
    const uint32_t timeoutsAndRate[3] = {15, 60, rate};
    std::memcpy(prop, timeoutsAndRate, sizeof timeoutsAndRate);
    HXK_ReturnStatus st = hxk_GNSPortDataSet(vm, "com.talvor.net.ipfix.port", prop, sizeof prop, HXK_GNS_PROP_POLICY);
    host().drainEvents();
    return st;
  };
  QuillanPort* p = attach();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(configure(50000), HXK_OK);
  EXPECT_EQ(p->ipfixRate, 50000u);
  ASSERT_EQ(configure(100), HXK_OK);
  EXPECT_EQ(p->ipfixRate, 100u) << "a new rate is handed over";
  ASSERT_EQ(hxk_QuillanPortDetach(vm), HXK_OK);
  p = attach();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ipfixRate, 100u) << "attached again, told again";
  ASSERT_EQ(hxk_GNSPortDataClear(vm, "com.talvor.net.ipfix.port"), HXK_OK);
  host().drainEvents();
  EXPECT_EQ(p->ipfixRate, 0u) << "removed with the configuration";
  EXPECT_EQ(LogCount("IPFIX for quillan port"), 0u) << "no command refused";

  ASSERT_EQ(hxk_QuillanPortDetach(vm), HXK_OK);
  ASSERT_EQ(Ops()->disablePort(up_), HXK_OK);
  ASSERT_EQ(hxk_QuillanPortDetach(upID_), HXK_OK);
  ASSERT_EQ(hxk_QuillanPortsetDeactivate(ps_), HXK_OK);
  hxk_NetEventPortsetEventPost(ps_, kDeactivate, ps_);
  hxk::quillan::SetUplinkCapability(upID_, 21, nullptr, 0);
  // The module lets its switch go on its helper.
  EXPECT_TRUE(Eventually([&] {
    for (const hxk::ModuleState& m : host().modules())
      if (m.name == "oznt-ipfix") return m.useCount == 0;
    return true;
  }));
}

// A NIC that refuses filters (its table is full) leaves them unprogrammed
// and counted until a pass touches the port again; an uplink that loses the
// capability has them all taken off, and gets them back with it; a MAC that
// turns up behind another port moves to that port's lcore; encapsulation
// filters need the uplink's overlay capability; an lcore that leaves hands
// its ports' filters to the one that takes them over.
TEST_F(TesQHost, RefusedFiltersLostCapabilityMovedMacsAndOverlayFilters) {
  Build();
  nic_->capacity = 1;
  Vnic v1 = AddVnic("v1", kMac1), v2 = AddVnic("v2", kMac2);
  EXPECT_EQ(nic_->Count(), 1u);
  EXPECT_EQ(nic_->QueueOf(kMac2), -1) << "the table is full";
  EXPECT_EQ(Quillan_TesQApplyFailures(sw_), 1u);
  Report r2 = ReportOf(sw_, v2.port()->index);
  ASSERT_EQ(r2.records.size(), 1u);
  EXPECT_TRUE(r2.records[0].at.empty()) << "known, placed nowhere";
  nic_->capacity = 64;
  ASSERT_EQ(Quillan_TesQPortMigrate(sw_, v2.port()->index, 0, true), HXK_OK);
  EXPECT_EQ(nic_->QueueOf(kMac2), 0) << "retried";

  OfferFilters(false, false);
  EXPECT_EQ(nic_->Count(), 2u) << "the NIC dropped them itself; we no longer reach it";
  Report ru = ReportOf(sw_, up_->index);
  ASSERT_EQ(ru.st, HXK_OK);
  EXPECT_TRUE(ru.records.empty()) << "nothing counted as programmed there";
  {
    std::lock_guard<std::mutex> g(nic_->mu);
    nic_->filters.clear();
  }
  OfferFilters(true, false);
  EXPECT_EQ(nic_->QueueOf(kMac1), 0);
  EXPECT_EQ(nic_->QueueOf(kMac2), 0);

  // v2 on lcore 1 takes v1's MAC as its own: one filter, on lcore 1's queue
  MoveTo(v2, 1);
  ASSERT_EQ(SetStaticMac(v2.port(), kMac1), HXK_OK);
  ASSERT_EQ(Quillan_TesQPortMigrateCommit(sw_), HXK_OK);
  EXPECT_EQ(nic_->QueueOf(kMac1), 1);
  EXPECT_EQ(nic_->QueueOf(kMac2), -1) << "its old MAC is no longer behind it";
  EXPECT_EQ(nic_->Count(), 1u);
  Report r1 = ReportOf(sw_, v1.port()->index);
  ASSERT_EQ(r1.st, HXK_OK);
  EXPECT_TRUE(r1.records.empty());
  ASSERT_EQ(SetStaticMac(v2.port(), kMac2), HXK_OK);
  ASSERT_EQ(SetStaticMac(v1.port(), kMac3), HXK_OK);
  ASSERT_EQ(Quillan_TesQPortMigrateCommit(sw_), HXK_OK);
  EXPECT_EQ(nic_->QueueOf(kMac2), 1);
  EXPECT_EQ(nic_->QueueOf(kMac3), 0);

  // an overlay filter on v1: its MAC, the overlay MAC and the network id
  uint8_t data[16] = {};
  std::copy(kMac3.begin(), kMac3.end(), data);
  std::copy(kOverlay.begin(), kOverlay.end(), data + 6);
  uint32_t vni = 5001;
  std::memcpy(data + 12, &vni, 4);
  Bytes conf(16, 0);
  uint32_t words[2] = {16, 16};
  std::memcpy(conf.data(), words, 8);
  uint64_t addr = reinterpret_cast<uintptr_t>(data);
  std::memcpy(conf.data() + 8, &addr, 8);
  EXPECT_EQ(PortSet(v1.port(), "ozn.quillan.overlay.port.filter.conf", Bytes(conf.begin(), conf.begin() + 8)),
            HXK_BAD_PARAM);
  ASSERT_EQ(PortSet(v1.port(), "ozn.quillan.overlay.port.filter.conf", conf), HXK_OK);
  ASSERT_EQ(Quillan_TesQPortMigrateCommit(sw_), HXK_OK);
  EXPECT_EQ(nic_->QueueOf(kMac3), -1) << "the MAC filter gave way";
  EXPECT_EQ(nic_->Count(), 1u) << "no overlay capability: the encapsulation filter waits";
  OfferFilters(true, true);
  ASSERT_EQ(PortSet(v1.port(), "ozn.quillan.overlay.port.filter.conf", conf), HXK_OK);  // the same: no request
  ASSERT_EQ(Quillan_TesQPortMigrate(sw_, v1.port()->index, 0, true), HXK_OK);
  {
    std::lock_guard<std::mutex> g(nic_->mu);
    ASSERT_EQ(nic_->filters.size(), 2u);
    bool found = false;
    for (auto& [id, f] : nic_->filters) {
      if (f.cls != 16) continue;
      found = true;
      EXPECT_EQ(f.queue, kQueueBase);
      EXPECT_EQ(Bytes(f.key, f.key + 16), (Bytes{0x02, 0, 0, 0, 0, 3, 0x02, 0, 0, 0, 0, 0x77, 0x89, 0x13, 0, 0}));
    }
    EXPECT_TRUE(found);
  }
  Report re = ReportOf(sw_, v1.port()->index);
  ASSERT_EQ(re.records.size(), 1u);
  EXPECT_EQ(re.records[0].type, 1u);
  EXPECT_EQ(re.records[0].key, (Bytes{0x02, 0, 0, 0, 0, 0x77, 0x02, 0, 0, 0, 0, 3, 0x89, 0x13, 0, 0}))
      << "overlay MAC, port MAC, network id";

  // lcore 1 leaves the switch: v2's filter goes to lcore 0's queue with it
  ASSERT_EQ(nic_->QueueOf(kMac2), 1);
  uint32_t lcore = 1;
  ASSERT_EQ(Ops()->commandSW(sw_, QUILLAN_SW_CMD_REMOVE_FASTPATH, 0, &lcore, 4, nullptr, nullptr), HXK_OK);
  EXPECT_EQ(nic_->QueueOf(kMac2), 0);
  nic_->Arrive(NumberedUdp(0, kRemote, kMac2, 2000));
  EXPECT_TRUE(Eventually([&] { return v2.g->Got().size() == 1; }));
  TearDownSwitch({&v1, &v2});
}

// The balancer brings the receiver's transmit direction to the sender's
// lcore; its filter follows, and the stream from the network keeps arriving
// whole and in order across the move.
TEST_F(TesQHost, ABalancerMoveTakesTheFilterAlong) {
  Build(true);
  hxk::quillan::SetVM(3001, {1}, false);
  Vnic v1 = AddVnic("v1", kMac1, true, 3001), v2 = AddVnic("v2", kMac2, true, 3001);
  MoveTo(v2, 1, true);
  ASSERT_EQ(nic_->QueueOf(kMac2), 1);
  ASSERT_EQ(Quillan_SetLBPolicyOnPort(sw_, v1.port()->index, 0, kLBByUser), HXK_OK);
  // A pair counts above 3999 frames a pass: passes of a second let a sender
  // slowed by a busy machine still count.
  quillanLBPeriodUs = 1000000;
  ASSERT_EQ(SetLBMode(1), HXK_OK);

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> fromNet{0}, fromV1{0};
  // The sender runs as long as the balancer takes, and an lcore that stalls
  // (the NIC's record of what was read regrowing under its lock, a busy
  // machine) would otherwise leave frames piling up until the pool runs
  // out: a batch waits until the lcores have passed on most of the last.
  // What is in flight, a batch of both sides included, also stays within
  // the ring between two lcores (2,048), which frames read on the old
  // queue cross while the filter follows the move.
  constexpr uint32_t kMaxInFlight = 1024;
  std::thread sender([&] {
    while (!stop) {
      while (!stop && hxk_QuillanMbufInUse() > kMaxInFlight)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int k = 0; k < 200; ++k) {
        v1.g->Send(v1.p.id, Udp(1000, static_cast<uint8_t>(fromV1++)));
        nic_->Arrive(NumberedUdp(fromNet++, kRemote, kMac2, 2000));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  QuillanPort* p2 = v2.port();
  bool moved = Eventually([&] { return p2->writerOps->f_lcore_get(p2->writer, 0) == 0u; }, std::chrono::seconds(30));
  bool followed = moved && Eventually([&] { return nic_->QueueOf(kMac2) == 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  sender.join();
  quillanLBPeriodUs = 3600ull * 1000 * 1000;
  EXPECT_TRUE(moved) << "the receiver's transmit direction stayed on lcore 1";
  EXPECT_TRUE(followed) << "filter on queue " << nic_->QueueOf(kMac2);

  std::vector<uint32_t> seqs;
  EXPECT_TRUE(Eventually([&] {
    seqs.clear();
    for (const Bytes& f : v2.g->Got())
      if (std::equal(kRemote.begin(), kRemote.end(), f.begin() + 6)) seqs.push_back(SeqOf(f));
    return seqs.size() == fromNet.load();
  }, std::chrono::seconds(10)))
      << seqs.size() << " of " << fromNet.load();
  // Frames already steered to the old queue when the filter moved may be
  // overtaken by the first ones on the new queue; each queue's own frames
  // keep their order.
  std::map<uint32_t, uint32_t> queueOf;
  {
    std::lock_guard<std::mutex> g(nic_->mu);
    for (auto& [q, lcore, f] : nic_->polled)
      if (std::equal(kRemote.begin(), kRemote.end(), f.begin() + 6)) queueOf[SeqOf(f)] = q;
    EXPECT_EQ(std::get<1>(nic_->polled.back()), 0u) << "the last frames were read on the lcore that now sends to the port";
  }
  std::map<uint32_t, uint32_t> last;  // queue -> last sequence number delivered from it
  uint32_t outOfOrder = 0, onNew = 0;
  for (uint32_t s : seqs) {
    uint32_t q = queueOf.at(s);
    if (last.count(q) && last[q] >= s) ++outOfOrder;
    last[q] = s;
    onNew += q == 0;
  }
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_GT(onNew, 0u) << "the stream was still running after the move";
  for (Vnic* v : {&v1, &v2}) hxk::quillan::SetPortVM(v->p.id, 0);
  TearDownSwitch({&v1, &v2});
}

}  // namespace

namespace {

// Requests from several threads at once, with reports read meanwhile: each
// caller waits for the pass in progress or is served by a later one, and the
// NIC ends up with exactly the filters the last requests ask for.
TEST_F(TesQHost, ConcurrentRequestsAndReportsShareThePasses) {
  Build();
  Vnic v1 = AddVnic("v1", kMac1), v2 = AddVnic("v2", kMac2);
  std::atomic<uint32_t> failures{0};
  std::vector<std::thread> callers;
  for (uint32_t t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (uint32_t i = 0; i < 50; ++i) {
        QuillanPort* p = (t % 2 ? v2 : v1).port();
        if (Quillan_TesQPortMigrate(sw_, p->index, (i + t) % 2, t < 2) != HXK_OK) ++failures;
        if (t >= 2 && Quillan_TesQPortMigrateCommit(sw_) != HXK_OK) ++failures;
        Report r = ReportOf(sw_, up_->index);
        if (r.st != HXK_OK || r.records.size() > 2) ++failures;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0u);
  ASSERT_EQ(Quillan_TesQPortMigrate(sw_, v1.port()->index, 1, true), HXK_OK);
  ASSERT_EQ(Quillan_TesQPortMigrate(sw_, v2.port()->index, 0, true), HXK_OK);
  EXPECT_EQ(nic_->QueueOf(kMac1), 1);
  EXPECT_EQ(nic_->QueueOf(kMac2), 0);
  EXPECT_EQ(nic_->Count(), 2u) << "no filter left behind on an old queue";
  EXPECT_EQ(Quillan_TesQApplyFailures(sw_), 0u);
  TearDownSwitch({&v1, &v2});
}

// The overlay module on the same switch: its netstack "vxlan" in a namespace
// the test makes, a tunnel endpoint whose interface that netstack has, VM
// ports bound to overlay networks through the switch's properties.
// What the uplink's NIC reports of its transmit capabilities is kept in
// the writer as it first appears, and picks the encapsulation assist:
// Geneve offload (38) before encapsulation offload (26) before none.
TEST_F(TesQHost, TheNicsTransmitCapabilitiesChooseTheEncapsulationAssist) {
  Build();
  const void* geneve = reinterpret_cast<const void*>(&Quillan_OffloadGeneveAssist);
  const void* obo = reinterpret_cast<const void*>(&Quillan_OffloadOBOAssist);
  EXPECT_EQ(up_->encapAssist, nullptr) << "filters only";
  EXPECT_GE(LogCount("doesn't support Encap offload"), 1u);
  const QuillanUplinkCapData& caps = *rte_port_uplink_writer_caps(up_->writer);
  auto offer = [&](uint32_t cap, std::vector<uint32_t> words) {
    hxk::quillan::SetUplinkCapability(upID_, cap, words.empty() ? nullptr : words.data(),
                                      static_cast<uint32_t>(4 * words.size()));
  };
  struct Step {
    const char* what;
    uint32_t cap;
    std::vector<uint32_t> data;  // empty: taken away
    const void* assist;
    hxk_QuillanEncapOffload encap;
    hxk_QuillanGeneveOffload geneve;
  } steps[] = {
      {"encapsulation offload, its first value 0", 26, {0, 9000}, obo, {{0xFFFFFFFFu, 9000}}, {}},
      {"Geneve offload too", 38, {100, 0x40, 8}, geneve, {{0xFFFFFFFFu, 9000}}, {100, 0x40, 8}},
      {"new data of a capability still there is not fetched", 38, {200, 0, 0}, geneve, {{0xFFFFFFFFu, 9000}},
       {100, 0x40, 8}},
      {"Geneve offload gone", 38, {}, obo, {{0xFFFFFFFFu, 9000}}, {100, 0x40, 8}},
      {"no offload left", 26, {}, nullptr, {{0xFFFFFFFFu, 9000}}, {100, 0x40, 8}},
      {"Geneve offload back, fetched again", 38, {200, 0, 0}, geneve, {{0xFFFFFFFFu, 9000}}, {200, 0, 0}},
  };
  for (const Step& s : steps) {
    offer(s.cap, s.data);
    ASSERT_EQ(PortSet(up_, "ozn.quillan.query.hw.cap", {}), HXK_OK) << s.what;
    EXPECT_EQ(up_->encapAssist, s.assist) << s.what;
    EXPECT_EQ(std::memcmp(&caps.encap, &s.encap, sizeof s.encap), 0) << s.what;
    EXPECT_EQ(std::memcmp(&caps.geneve, &s.geneve, sizeof s.geneve), 0) << s.what;
  }
  char line[64];
  std::snprintf(line, sizeof line, "QUILLAN Uplink (%#x) doesn't support Encap offload", upID_);
  EXPECT_EQ(LogCount(line), 2u) << "at the first query and once no offload was left";
  offer(9, {1, 2, 3});
  offer(10, {4, 5, 6});
  ASSERT_EQ(PortSet(up_, "ozn.quillan.query.hw.cap", {}), HXK_OK);
  EXPECT_EQ(caps.txParams[0].value[2], 3u);
  EXPECT_EQ(caps.txParams[1].value[0], 4u);
  for (uint32_t cap : {9u, 10u, 38u}) offer(cap, {});
  TearDownSwitch({});
}

class TesQOverlayHost : public TesQHost {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = ozn::testing::NetNamespace::Create("qovl", &why);
    if (ns_ == nullptr) GTEST_SKIP() << "needs network namespaces: " << why;
    TesQHost::SetUp();
    if (HasFatalFailure()) return;
    for (const char* m : {"oznt-bfd", "ozn-vswitch", "oznt-swsec"}) Load(m);
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "vxlan", ns_->name(), &why), HXK_OK) << why;
    Load("ozn_gnl2");
    overlayPs_ = EnhancedSwitchPortset("vs0");
    ASSERT_NE(overlayPs_, nullptr);
    ASSERT_EQ(hxk_GNSHostPropSet("vs0", "com.talvor.ozn.gnl2.enabled", "true", 4), HXK_OK);
    host().drainEvents();
  }
  void TearDown() override {
    if (overlayPs_ != nullptr) {
      for (hxk_PortID p : zvPorts_) hxk::net::Switch::Get().DisconnectPort(p);
      host().drainEvents();
      hxk_GNSHostPropClear("vs0", "com.talvor.ozn.gnl2.enabled");
      host().drainEvents();
      hxk::net::Switch::Get().DestroyPortset(overlayPs_);
      host().drainEvents();
      // a destroyed overlay instance is let go by its one-second timer
      std::this_thread::sleep_for(2500ms);
    }
    if (ns_ != nullptr) TesQHost::TearDown();
  }
  HXK_ReturnStatus PortProp(hxk_PortID port, const char* key, uint32_t value) {
    uint32_t be = htonl(value);
    HXK_ReturnStatus st = hxk_GNSPortDataSet(port, key, &be, 4, HXK_GNS_PROP_POLICY);
    host().drainEvents();
    return st;
  }
  // A port of the distributed switch; a kernel NIC can be a tunnel endpoint.
  hxk_PortID ZvPort(const std::string& name, const Mac& mac, bool kernelNic, bool uplink = false) {
    std::shared_ptr<hxk::net::MemPort> mem;
    hxk_PortID p = gnl2test::ConnectZvPort(overlayPs_, "gns-vs0", name, mac, uplink, kernelNic, &mem);
    host().drainEvents();
    zvPorts_.push_back(p);
    return p;
  }
  QuillanPort* AttachVnic(hxk_PortID id, VnicBackend& g, const Mac& mac) {
    QuillanVnicAttach a = VnicRecord(g, id);
    QuillanAttachOut out{};
    EXPECT_EQ(hxk_QuillanPortAttach(ps_, id, QUILLAN_PORT_VNIC, &a, &out), HXK_OK);
    if (out.port == nullptr) return nullptr;
    EXPECT_EQ(SetStaticMac(out.port, mac), HXK_OK);
    return out.port;
  }
  // The encapsulation filters on the NIC: key -> queue.
  std::map<Bytes, uint64_t> EncapFilters() {
    std::lock_guard<std::mutex> g(nic_->mu);
    std::map<Bytes, uint64_t> got;
    for (auto& [id, f] : nic_->filters)
      if (f.cls == 16) got[Bytes(f.key, f.key + 16)] = f.queue - kQueueBase;
    return got;
  }

  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  hxk_Portset* overlayPs_ = nullptr;
  std::vector<hxk_PortID> zvPorts_;
};

// A VM port on an overlay network, enabled on the enhanced datapath, has the
// overlay answer with its filter setting (its MAC, its tunnel endpoint's MAC,
// the network id): the balancer's next pass puts the encapsulation filter on
// the uplink's NIC. A port on no network keeps its MAC filter; enabled
// again after a disable, the overlay port gets its filter back.
TEST_F(TesQOverlayHost, AnOverlayPortsEnableBringsItsEncapsulationFilter) {
  // The teaming's one uplink carries the tunnel endpoint its VMs go by.
  ZvPort("uplink0", {0x02, 0, 0, 0, 0x0f, 0x01}, false, true);
  std::string uplinks(4 + 81, '\0');
  uplinks[0] = 1;
  uplinks.replace(4, 7, "uplink0");
  ASSERT_EQ(hxk_GNSHostPropSet("vs0", "com.talvor.common.uplinkPorts", uplinks.data(), uint32_t(uplinks.size())),
            HXK_OK);
  host().drainEvents();
  ASSERT_TRUE(ns_->Ip({"link", "add", "vmk0", "type", "veth", "peer", "name", "vmk0p"}));
  ASSERT_TRUE(ns_->Ip({"link", "set", "vmk0", "up"}));
  hxk_PortID vmk = ZvPort("vmk0", kOverlay, true);
  const uint8_t vlan[8] = {};
  ASSERT_EQ(hxk_GNSPortDataSet(vmk, "com.talvor.vswitch.port.vlan", vlan, 8, HXK_GNS_PROP_POLICY), HXK_OK);
  ASSERT_EQ(PortProp(vmk, "com.talvor.ozn.vxlan.hxknic", 1), HXK_OK);
  Build(false, overlayPs_);
  OfferFilters(true, true);

  hxk_PortID vm1 = ZvPort("vm1", kMac1, false), vm2 = ZvPort("vm2", kMac2, false);
  ASSERT_EQ(PortProp(vm1, "com.talvor.net.vxlan.id", 5001), HXK_OK);
  VnicBackend &g1 = Guest(), &g2 = Guest();
  QuillanPort* p1 = AttachVnic(vm1, g1, kMac1);
  QuillanPort* p2 = AttachVnic(vm2, g2, kMac2);
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p2, nullptr);
  ASSERT_EQ(Ops()->enablePort(p1), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p2), HXK_OK);
  ASSERT_EQ(Quillan_TesQPortMigrateCommit(sw_), HXK_OK);  // what the balancer's pass runs

  const Bytes key1 = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 0x77, 0x89, 0x13, 0, 0};
  EXPECT_EQ(EncapFilters(), (std::map<Bytes, uint64_t>{{key1, 0}}));
  EXPECT_EQ(nic_->QueueOf(kMac1), -1) << "the overlay port's MAC filter gave way";
  EXPECT_EQ(nic_->QueueOf(kMac2), 0) << "a port on no network keeps its MAC filter";
  hxk_PortRxOverlayFilter installed{};
  ASSERT_EQ(hxk_PortGetOverlayRxFilter(vm1, &installed), HXK_OK) << "the port's own filter too";
  const auto* raw = reinterpret_cast<const uint8_t*>(&installed);
  EXPECT_EQ(Bytes(raw, raw + sizeof installed), key1);
  EXPECT_EQ(hxk_PortGetOverlayRxFilter(vm2, &installed), HXK_NOT_FOUND);

  ASSERT_EQ(Ops()->disablePort(p1), HXK_OK);
  EXPECT_TRUE(EncapFilters().empty());
  ASSERT_EQ(Ops()->enablePort(p1), HXK_OK);
  ASSERT_EQ(Quillan_TesQPortMigrateCommit(sw_), HXK_OK);
  EXPECT_EQ(EncapFilters(), (std::map<Bytes, uint64_t>{{key1, 0}}));

  for (hxk_PortID id : {vm1, vm2}) {
    QuillanPort* p = id == vm1 ? p1 : p2;
    ASSERT_EQ(Ops()->disablePort(p), HXK_OK);
    ASSERT_EQ(hxk_QuillanPortDetach(id), HXK_OK);
  }
  ASSERT_EQ(Ops()->disablePort(up_), HXK_OK);
  EXPECT_EQ(nic_->Count(), 0u);
  ASSERT_EQ(hxk_QuillanPortDetach(upID_), HXK_OK);
  ASSERT_EQ(hxk_QuillanPortsetDeactivate(ps_), HXK_OK);
  hxk::quillan::SetUplinkCapability(upID_, 21, nullptr, 0);
  hxk_GNSPortDataClear(vmk, "com.talvor.ozn.vxlan.hxknic");
  host().drainEvents();
  zvPorts_.push_back(upID_);
}


// The virtual switch runs the portset: what it knows of a port reaches the
// enhanced datapath when the port is handed over and as it changes, and the
// MACs it learns behind a vNIC become receive filters on the uplink's NIC.
class TesQSwitchHost : public TesQHost {
 protected:
  void SetUp() override {
    TesQHost::SetUp();
    if (HasFatalFailure()) return;
    Load("ozn-vswitch");
    vs_ = EnhancedSwitchPortset("vs1");
    ASSERT_NE(vs_, nullptr);
    Build(false, vs_);
    ASSERT_EQ(SwitchProp("com.talvor.common.uplinkPorts", ozn::vswitch::testing::UplinkPorts({"pnic0"})), HXK_OK);
    ASSERT_EQ(SwitchProp("com.talvor.vswitch.teaming", ozn::vswitch::testing::TeamPolicy(4, {"pnic0"}, {})), HXK_OK);
  }
  void TearDown() override {
    if (vs_ != nullptr) {
      for (hxk_PortID p : vms_) hxk::net::Switch::Get().DisconnectPort(p);
      hxk::net::Switch::Get().DisconnectPort(upID_);
      host().drainEvents();
      hxk::net::Switch::Get().DestroyPortset(vs_);
      host().drainEvents();
    }
    TesQHost::TearDown();
  }
  HXK_ReturnStatus SwitchProp(const char* key, const Bytes& v) {
    HXK_ReturnStatus st = hxk_GNSHostPropSet("vs1", key, v.data(), static_cast<uint32_t>(v.size()));
    host().drainEvents();
    return st;
  }
  HXK_ReturnStatus PortProp(hxk_PortID port, const char* key, const Bytes& v) {
    HXK_ReturnStatus st = hxk_GNSPortDataSet(port, key, v.data(), static_cast<uint32_t>(v.size()), HXK_GNS_PROP_POLICY);
    host().drainEvents();
    return st;
  }
  // A VM's port of the distributed switch; handed over to the enhanced
  // datapath (attached) when `attach`.
  hxk_PortID VmPort(const std::string& name, const Mac& mac) {
    hxk::net::PortOptions o;
    o.name = name;
    o.backend = std::make_shared<hxk::net::MemPort>();
    o.gnsPortId = "zv-" + name;
    o.mac = mac;
    o.vnicType = 1;
    hxk_GNSAddZVPort("gns-vs1", o.gnsPortId.c_str());
    hxk_PortID p = hxk::net::Switch::Get().ConnectPort(vs_, o);
    EXPECT_NE(p, HXK_PORT_INVALID);
    host().drainEvents();
    vms_.push_back(p);
    return p;
  }
  QuillanPort* HandOver(hxk_PortID id, VnicBackend& g) {
    QuillanVnicAttach a = VnicRecord(g, id);
    QuillanAttachOut out{};
    EXPECT_EQ(hxk_QuillanPortAttach(vs_, id, QUILLAN_PORT_VNIC, &a, &out), HXK_OK);
    return out.port;
  }
  // Frames a VM sends that the switch sees (the enhanced datapath's slow path).
  void FromVm(hxk_PortID port, const Mac& src, const Mac& dst) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(NumberedUdp(0, src, dst)));
    ASSERT_EQ(hxk_PortInput(port, &l), HXK_OK);
    hxk::net::Switch::Get().DrainDeferredInput();
  }
  void Release(QuillanPort* p, hxk_PortID id) {
    ASSERT_EQ(Ops()->disablePort(p), HXK_OK);
    ASSERT_EQ(hxk_QuillanPortDetach(id), HXK_OK);
  }
  void Dismantle() {
    ASSERT_EQ(Ops()->disablePort(up_), HXK_OK);
    EXPECT_EQ(nic_->Count(), 0u);
    ASSERT_EQ(hxk_QuillanPortDetach(upID_), HXK_OK);
    ASSERT_EQ(hxk_QuillanPortsetDeactivate(ps_), HXK_OK);
    hxk::quillan::SetUplinkCapability(upID_, 21, nullptr, 0);
  }

  hxk_Portset* vs_ = nullptr;
  std::vector<hxk_PortID> vms_;
};

const QuillanTxUplinks& TxBlock(const QuillanPort* p) { return *reinterpret_cast<const QuillanTxUplinks*>(p->txUplinks); }

// Handed over, a vNIC gets its access VLAN, its own MAC from its receive
// filter and its transmit uplink from the team; later VLAN and overlay
// changes follow it there.
TEST_F(TesQSwitchHost, AHandedOverPortTakesWhatTheSwitchKnowsAndFollowsIt) {
  hxk_PortID vm1 = VmPort("vm1", kMac1);
  ASSERT_EQ(PortProp(vm1, "com.talvor.vswitch.port.vlan", ozn::vswitch::testing::PortVlan(42)), HXK_OK);
  VnicBackend& g1 = Guest();
  QuillanPort* p1 = HandOver(vm1, g1);
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p1->untaggedVlan, 42u);
  EXPECT_EQ((Mac{p1->staticMac[0], p1->staticMac[1], p1->staticMac[2], p1->staticMac[3], p1->staticMac[4],
                 p1->staticMac[5]}),
            kMac1)
      << "the MAC of the port's receive filter";
  EXPECT_EQ(TxBlock(p1).mode, 1u) << "one uplink of a failover team";
  ASSERT_EQ(TxBlock(p1).count, 1u);
  EXPECT_EQ(TxBlock(p1).uplinkSlots[0], up_->index);

  ASSERT_EQ(Ops()->enablePort(p1), HXK_OK);
  EXPECT_EQ(nic_->QueueOf(kMac1), 0) << "its filter comes from the MAC the switch gave it";

  struct Step {
    const char* what;
    Bytes vlan;
    uint16_t untagged;
  } steps[] = {
      {"guest tagging on trunk ranges", ozn::vswitch::testing::PortVlan(4095, {{0, 9}, {20, 29}}, 1), 0},
      {"access VLAN again", ozn::vswitch::testing::PortVlan(7), 7},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(PortProp(vm1, "com.talvor.vswitch.port.vlan", s.vlan), HXK_OK) << s.what;
    EXPECT_EQ(p1->untaggedVlan, s.untagged) << s.what;
  }

  uint32_t bound[3] = {1, vm1, 5001};
  ASSERT_EQ(hxk_NetEventPortsetEventPost(vs_, "portset.vni.change", bound), HXK_OK);
  EXPECT_TRUE(Eventually([&] { return p1->vni == 5001u; })) << "the overlay segment the switch was told of";
  uint32_t unbound[3] = {0, vm1, 5001};
  ASSERT_EQ(hxk_NetEventPortsetEventPost(vs_, "portset.vni.change", unbound), HXK_OK);
  EXPECT_TRUE(Eventually([&] { return p1->vni == 0u; }));

  Release(p1, vm1);
  Dismantle();
}

// The switch's NUMA-aware teaming asks the enhanced datapath itself: the
// uplink whose device the management side put on node 1 takes the vNICs of
// latency-sensitive VMs on node 1, whichever uplink the team alone would
// give them; a VM that is not latency-sensitive is left to the team.
using TesQSwitchTwoNodes = OnTwoNodes<TesQSwitchHost>;
TEST_F(TesQSwitchTwoNodes, NumaTeamingPlacesVnicsByWhatTheDatapathAnswers) {
  hxk_PortID up1 = hxk::net::Switch::Get().ConnectPort(vs_, hxk::net::PortOptions{"pnic1", true, nullptr});
  ASSERT_NE(up1, HXK_PORT_INVALID);
  host().drainEvents();
  ASSERT_EQ(SwitchProp("com.talvor.common.uplinkPorts", ozn::vswitch::testing::UplinkPorts({"pnic0", "pnic1"})),
            HXK_OK);
  ASSERT_EQ(SwitchProp("com.talvor.vswitch.teaming", ozn::vswitch::testing::TeamPolicy(3, {"pnic0", "pnic1"}, {})),
            HXK_OK);
  {
    // the management side puts pnic0's device on node 1, through the device
    Bytes rec(36, 0);
    std::memcpy(rec.data(), "pnic0", 5);
    const uint32_t node = 1;
    std::memcpy(rec.data() + 32, &node, 4);
    struct __attribute__((packed)) {
      uint32_t inLen, outLen;
      uint64_t inPtr, outPtr;
    } args{36, 0, reinterpret_cast<uint64_t>(rec.data()), 0};
    int fd = hxku_open("/dev/quillan", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(hxku_ioctl(fd, 0xEDED200Du, &args), 0);
    hxku_close(fd);
  }
  auto hint = [&](hxk_PortID port) {
    VSQueryTeamUplinkHint q{port, {}};
    EXPECT_EQ(hxk_PortsetQuery(vs_, VS_QUERY_TEAM_UPLINK_HINT, &q), HXK_OK);
    return std::string(q.hint);
  };
  auto numaInfo = [&](hxk_PortID port) {
    hxk_QuillanPortsetEvent ev{HXK_QUILLAN_EVENT_NUMA_INFO, 4, port};
    ASSERT_EQ(hxk_NetEventPortsetEventPost(vs_, HXK_QUILLAN_PORTSET_EVENT, &ev), HXK_OK);
    host().drainEvents();
  };
  // VMs the team alone sends on pnic1: one latency-sensitive on node 1
  // (affinity value 2), one not
  hxk::quillan::SetVM(6001, {2}, true);
  hxk::quillan::SetVM(6002, {2}, false);
  std::vector<hxk_PortID> onUp1;
  for (int i = 0; i < 8 && onUp1.size() < 2; ++i) {
    Mac mac{0x02, 0, 0, 0, 0x61, static_cast<uint8_t>(i)};
    hxk_PortID vm = VmPort("vm" + std::to_string(i), mac);
    if (hint(vm) == "pnic1") onUp1.push_back(vm);
  }
  ASSERT_EQ(onUp1.size(), 2u);
  const hxk_PortID fast = onUp1[0], plain = onUp1[1];
  hxk::quillan::SetPortVM(fast, 6001);
  hxk::quillan::SetPortVM(plain, 6002);
  VnicBackend &g1 = Guest(), &g2 = Guest();
  QuillanPort* pf = HandOver(fast, g1);
  QuillanPort* pp = HandOver(plain, g2);
  ASSERT_NE(pf, nullptr);
  ASSERT_NE(pp, nullptr);

  numaInfo(upID_);  // pnic1 is not the datapath's: no word of its node
  numaInfo(fast);
  numaInfo(plain);
  EXPECT_EQ(hint(fast), "pnic0") << "the uplink on its VM's node";
  EXPECT_EQ(hint(plain), "pnic1") << "not latency-sensitive: no nodes to go by";

  for (hxk_PortID p : {fast, plain}) {
    ASSERT_EQ(hxk_QuillanPortDetach(p), HXK_OK);
    hxk::quillan::SetPortVM(p, 0);
  }
  Dismantle();
}

// A MAC the switch learns behind a vNIC gets a filter on the NIC, steering
// it to the vNIC's queue, and keeps it when the port's own MAC changes;
// learning switched off takes it away again. The
// export itself: counts against the capacity, the generation and a switch
// without the enhanced datapath.
TEST_F(TesQSwitchHost, AMacLearnedBehindAVnicGetsItsFilter) {
  const Mac kBehind1{0x02, 0xdd, 0, 0, 0, 1}, kBehind2{0x02, 0xdd, 0, 0, 0, 2};
  hxk_PortID vm1 = VmPort("vm1", kMac1), vm2 = VmPort("vm2", kMac2);
  Bytes learn(11, 0);
  learn[0] = 1;  // MAC change allowed
  learn[1] = 1;  // learning
  const uint32_t limit = 4096;
  std::memcpy(&learn[3], &limit, 4);
  ASSERT_EQ(PortProp(vm1, "com.talvor.vswitch.port.macManagement", learn), HXK_OK);
  VnicBackend &g1 = Guest(), &g2 = Guest();
  QuillanPort* p1 = HandOver(vm1, g1);
  QuillanPort* p2 = HandOver(vm2, g2);
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p2, nullptr);
  ASSERT_EQ(Ops()->enablePort(p1), HXK_OK);
  ASSERT_EQ(Ops()->enablePort(p2), HXK_OK);
  EXPECT_EQ(nic_->QueueOf(kBehind1), -1);

  FromVm(vm1, kBehind1, kMac2);
  FromVm(vm1, kBehind2, kMac2);
  FromVm(vm2, kMac2, kBehind1);  // a frame to a learned MAC teaches nothing more
  ASSERT_EQ(Quillan_TesQPortMigrateCommit(sw_), HXK_OK);
  EXPECT_EQ(nic_->QueueOf(kBehind1), 0);
  EXPECT_EQ(nic_->QueueOf(kBehind2), 0);
  EXPECT_EQ(nic_->QueueOf(kMac1), 0) << "the port's own MAC keeps its filter";
  // a new MAC of the port's own leaves the learned ones their filters
  ASSERT_EQ(SetStaticMac(p1, kMac3), HXK_OK);
  ASSERT_EQ(Quillan_TesQPortMigrateCommit(sw_), HXK_OK);
  EXPECT_EQ(nic_->QueueOf(kMac3), 0);
  EXPECT_EQ(nic_->QueueOf(kBehind1), 0);
  EXPECT_EQ(nic_->QueueOf(kBehind2), 0);

  hxk_ModuleID vsID = 0;
  ASSERT_EQ(hxk_ModuleFindByName("ozn-vswitch", &vsID), HXK_OK);
  void* sym = nullptr;
  ASSERT_EQ(hxk_ModuleLookupSymbol(vsID, "Quillan_PortGetLearnedMAC", &sym), HXK_OK);
  auto learned = reinterpret_cast<HXK_ReturnStatus (*)(Quillan_LearnedMACRequest*)>(sym);
  std::vector<uint8_t> buf(sizeof(Quillan_LearnedMACRequest) + 8 * sizeof(Quillan_LearnedMACEntry));
  auto* r = reinterpret_cast<Quillan_LearnedMACRequest*>(buf.data());
  auto ask = [&](hxk_PortID port, uint16_t capacity, uint64_t generation) {
    std::fill(buf.begin(), buf.end(), 0);
    r->portID = port;
    r->capacity = capacity;
    r->total = 77;
    r->generation = generation;
    hxk_ModulePushId(vsID, sym, nullptr);
    HXK_ReturnStatus st = learned(r);
    hxk_ModulePopId();
    return st;
  };
  // vm1 owns its own MAC's entry and the two learned behind it
  ASSERT_EQ(ask(vm1, 8, 0), HXK_OK);
  ASSERT_EQ(r->total, 3u);
  const uint64_t current = r->generation;
  EXPECT_NE(current, 0u);
  std::map<Mac, uint32_t> got;
  for (uint32_t i = 0; i < r->total; ++i) {
    const Quillan_LearnedMACEntry& e = r->entries[i];
    EXPECT_EQ(e.portID, vm1);
    got[Mac{e.mac[0], e.mac[1], e.mac[2], e.mac[3], e.mac[4], e.mac[5]}] = e.addrType;
  }
  EXPECT_EQ(got, (std::map<Mac, uint32_t>{{kMac1, 0}, {kBehind1, 2}, {kBehind2, 2}}));
  struct Case {
    const char* what;
    hxk_PortID port;
    uint16_t capacity;
    uint64_t generation;
    HXK_ReturnStatus want;
    uint16_t total;
  } cases[] = {
      {"exactly as many as fit", vm1, 3, 0, HXK_LIMIT_EXCEEDED, 3},
      {"one more than fits", vm1, 2, 0, HXK_LIMIT_EXCEEDED, 3},
      {"generation still current", vm1, 8, current, HXK_OK, 0},
      {"no room", vm1, 0, 0, HXK_OK, 0},
      {"a port that does not learn", vm2, 8, 0, HXK_OK, 0},
      {"no such port", 0x7fffff, 8, 0, HXK_NOT_FOUND, 77},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(c.port, c.capacity, c.generation), c.want) << c.what;
    EXPECT_EQ(r->total, c.total) << c.what;
  }
  hxk::net::PortsetOptions plain;
  plain.name = "vs2";
  hxk_Portset* other = hxk::net::Switch::Get().CreatePortset(plain);
  ASSERT_NE(other, nullptr);
  host().drainEvents();
  hxk_PortID elsewhere = hxk::net::Switch::Get().ConnectPort(other, hxk::net::PortOptions{"vm9", false, nullptr});
  EXPECT_EQ(ask(elsewhere, 8, 0), HXK_NOT_SUPPORTED) << "a switch without the enhanced datapath";
  hxk::net::Switch::Get().DisconnectPort(elsewhere);
  hxk::net::Switch::Get().DestroyPortset(other);
  host().drainEvents();

  learn[1] = 0;
  ASSERT_EQ(PortProp(vm1, "com.talvor.vswitch.port.macManagement", learn), HXK_OK);
  ASSERT_EQ(Quillan_TesQPortMigrateCommit(sw_), HXK_OK);
  EXPECT_EQ(nic_->QueueOf(kBehind1), -1) << "forgotten with learning";
  EXPECT_EQ(nic_->QueueOf(kBehind2), -1);
  EXPECT_EQ(nic_->QueueOf(kMac1), 0);

  Release(p1, vm1);
  Release(p2, vm2);
  Dismantle();
}

}  // namespace
