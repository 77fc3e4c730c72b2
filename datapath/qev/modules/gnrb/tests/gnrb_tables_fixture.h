// The router's services with its instance and policy tables made as
// start-up makes them, beside the core and the flow cache that instances
// are reported to.
#pragma once

#include <arpa/inet.h>

#include <string>

#include "gnr_hxklink.h"
#include "gnrb_services_fixture.h"
#include "hxk/gns.h"
#include "hxk/port_host.h"

namespace gnrbtest {

class GnrTablesTest : public GnrServicesTest {
 protected:
  void LoadModules() override {
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc"}) Load(m);
  }
  void SetUp() override {
    GnrServicesTest::SetUp();
    if (HasFatalFailure()) return;
    MakeTables();
  }
  void TearDown() override {
    FreeTables();
    GnrServicesTest::TearDown();
  }
  // The tables as start-up makes them.
  void MakeTables() {
    ASSERT_EQ(GNRInstanceInit(), HXK_OK);
    ASSERT_EQ(GNRPolicyInit(), HXK_OK);
    ASSERT_EQ(GNRConnectionListInit(), HXK_OK);
    ASSERT_EQ(GnrPmacListInit(), HXK_OK);
    ASSERT_EQ(GnrVniLifHashInit(), HXK_OK);
    // Start-up opens the channel that instance reports are posted to.
    ASSERT_EQ(GnrCpActivate(), HXK_OK);
  }
  // The tables torn down as unload does.
  void FreeTables() {
    GnrInstanceCleanUp();
    GnrCpDeactivate();
    GnrVniLifHashFree();
    GnrConnectionInfoCleanUp(1);
    GnrPmacListDestroy();
    GNRConnectionListDestroy();
    GnrPolicyCleanUp();
    GnrRouteGlobalCleanup();
  }
  // A 64-byte NUL-padded instance name.
  struct Name {
    char text[GNR_NAME_LEN] = {};
    explicit Name(const std::string& s) { std::memcpy(text, s.data(), std::min(s.size(), sizeof text)); }
  };
  HXK_ReturnStatus Create(uint32_t id, const std::string& name, uint32_t type = kInstTypeCp, bool cp = false) {
    return GNRCreateInstance(Name(name).text, id, 1, htonl(1000), htonl(3), nullptr, type, cp);
  }
  GnrInstance* Find(uint32_t id) {
    GnrReadLock(gnrListLock);
    GnrInstance* inst = GNRGetInstanceById(id);
    GnrReadUnlock(gnrListLock);
    return inst;
  }
  // A LIF of the instance with the connected route of its subnet.
  GnrLif* AddLif(GnrInstance* inst, const std::string& name, const char* subnet, uint32_t len) {
    GnrLif* lif = GnrAllocLif(Name(name).text, 100, kLifTypeVlan);
    if (lif == nullptr) return nullptr;
    GnrWriteLock(inst->lock);
    inst->lifCount.fetch_add(1);
    GnrAddLifToGnrInstance(lif, inst);
    HXK_ReturnStatus st = GnrUpdateRouteLocked(inst, nullptr, kRouteOpAdd, kRtConnected | kRtInterface,
                                               inet_addr(subnet), GnrLenToMask(len), 0, name.c_str(),
                                               static_cast<uint32_t>(name.size()), nullptr, nullptr);
    GnrWriteUnlock(inst->lock);
    EXPECT_EQ(st, HXK_OK);
    return lif;
  }
  // A distributed switch "dvs1" whose identity's bytes are seed | i, and
  // the router's connection on its port "rtr-1"; null on failure.
  GnrConnection* ConnectSwitch(uint8_t seed, hxk_Portset** ps, std::string* sw) {
    GnrPortDesc d{};
    for (uint32_t i = 0; i < kSwitchIdLen; ++i) d.switchId[i] = static_cast<uint8_t>(seed | i);
    snprintf(d.portName, sizeof d.portName, "rtr-1");
    char id[kSwitchIdTextLen];
    GnrSwitchIdText(d.switchId, id);
    *sw = id;
    hxk::net::PortsetOptions o;
    o.name = "dvs1";
    o.gnsId = *sw;
    *ps = hxk::net::Switch::Get().CreatePortset(o);
    if (*ps == nullptr || hxk_GNSAddZVPort(id, d.portName) != HXK_OK ||
        GnrConnectionInfoSet(&d, nullptr, nullptr) != HXK_OK)
      return nullptr;
    GnrReadLock(gnrConnectionLock);
    GnrConnection* conn = GnrFindConnectionInfoByMarrowId(id);
    GnrReadUnlock(gnrConnectionLock);
    return conn;
  }
  void Destroy(uint32_t id) {
    GnrWriteLock(gnrListLock);
    if (GnrInstance* inst = GNRGetInstanceById(id)) GnrDestroyInstance(inst);
    GnrWriteUnlock(gnrListLock);
  }
};

// The tables beside the switch module, which switches what the router port
// puts in.
class GnrSwitchTablesTest : public GnrTablesTest {
 protected:
  void LoadModules() override {
    GnrTablesTest::LoadModules();
    Load("ozn-vswitch");
  }
};

}  // namespace gnrbtest
