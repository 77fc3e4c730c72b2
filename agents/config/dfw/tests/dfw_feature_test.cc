// Port profiles from store rows, through the profile manager and the filter
// configuration monitor, onto the vNIC filters of the firewall module loaded
// in the test's process; each setting is read back from the module.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/config/dfw/dfw_filter_config.h"
#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_lib.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_text.h"
#include "agents/config/statecache/types.h"
#include "common/testing/log_capture.h"
#include "hxk/port_host.h"
#include "lumofw/dnsprofile_cmds.h"
#include "lumofw/io_channel.h"
#include "lumofw/lib_handle.h"
#include "lumofw/timeout_cmds.h"
#include "platform/hxktest/host_fixture.h"
#include "upm/tests/upm_test_support.h"
#include "upm/upm_service.h"

namespace CfgAgent::testing {
namespace {

using namespace LumoFirewall;
namespace up = ozn::upm::testing;
namespace pb = talvor::ozn::velkdb;

// The profile manager without a store connection, fed the store's rows.
class RowFedProfiles : public ozn::upm::IUPMService {
 public:
  using IUPMService::QueryEffectiveProfile;
  // Hands the callback on to the raw service, which calls it when Feed() brings matching rows. The
  // last argument is not used, and registration is reported as successful.
  bool AddProfileMonitor(const ozn::upm::ObserverCallback& callback, ozn::upm::EntityType type,
                         const std::vector<ozn::upm::ProfileType>& types, uint16_t) override {
    raw.AddProfileMonitor(callback, type, types);
    return true;
  }
  bool Start() override { return true; }
  void Stop() override {}
  // The id is noted before the query is passed on, so a test can see what was asked for even when
  // no profile is found.
  bool QueryEffectiveProfile(ozn::upm::EntityType type, const std::string& id,
                             std::vector<ozn::upm::ProfileMsg>* out) override {
    asked.push_back(id);
    return raw.QueryEffectiveProfile(type, id, out);
  }
  // Feeding delivers rows to the registered callbacks; the filters change when the monitor makes
  // its next pass. By default the rows are a delta, and fullSync marks them as the complete state.
  void Feed(const std::vector<pb::MonitorUpdateMsg>& rows, bool fullSync = false) {
    raw.OnVelkdbMsgUpdate(rows, fullSync);
  }

  ozn::upm::RawUPMService raw;
  // Ids in the order they were asked for, in serialized form. It has no lock, so it is read in
  // tests that run the passes on their own thread.
  std::vector<std::string> asked;
};

// The text form of the id that port row n carries. A filter record with this LSP id is how a
// profile on port n finds its vNIC.
std::string LspText(uint64_t n) {
  const pb::UuidMsg id = up::Uuid(n);
  return UuidHalvesToString(id.left(), id.right());
}

// The TCP limit is set one above the UDP limit, so a mix-up of the two would show: a limit of 100
// must read back as 100 and 101.
pb::ProfileMsg Flood(uint64_t id, uint64_t port, uint32_t udp) {
  pb::ProfileMsg p = up::Profile(id, pb::DFW_FLOOD, 1, {{}, {port}});
  p.mutable_dfw_flood_profile()->set_udp_active_flow_limit(udp);
  p.mutable_dfw_flood_profile()->set_tcp_half_open_conn_limit(udp + 1);
  return p;
}
// Sets one timer and leaves the others out, so the rest have to come from the defaults.
pb::ProfileMsg Timers(uint64_t id, uint64_t port, uint32_t established) {
  pb::ProfileMsg p = up::Profile(id, pb::DFW_SESSION_TIMER, 1, {{}, {port}});
  p.mutable_dfw_session_timer_profile()->set_tcp_established(established);
  return p;
}
// A ttl of 0 leaves the field unset instead of storing a zero, as the types without a time need
// it.
pb::ProfileMsg Dns(uint64_t id, uint64_t port, pb::DfwDnsTtlType type, uint32_t ttl = 0) {
  pb::ProfileMsg p = up::Profile(id, pb::DFW_DNS, 1, {{}, {port}});
  p.mutable_dfw_dns_profile()->mutable_ttl_msg()->set_ttl_type(type);
  if (ttl != 0) p.mutable_dfw_dns_profile()->mutable_ttl_msg()->set_ttl(ttl);
  return p;
}

// Printing callback for the library: the context is the string that DnsOf() passes in, and each
// call appends to it, so output printed in pieces adds up. vsnprintf cuts a single piece at 255
// characters.
void Collect(void* context, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char line[256];
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  *static_cast<std::string*>(context) += line;
}

constexpr const char* kVmUuids[] = {"42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb 01",
                                    "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb 02"};

class DfwFeatureTest : public hxk::testing::HostFixture {
 protected:
  // vm1 and vm2, one vNIC each on one switch, filtered by the firewall
  // agent; vif-1 on port 1, vif-2 on port 2, vif-3 on port 3 without a
  // filter in the module, vif-4 without a port.
  void SetUp() override {
    HostFixture::SetUp();
    // The module is loaded before the ports are connected, since each port names the firewall
    // agent in its filter list.
    Load("ozn-lumo");
    {
      // The switch calls run inside the host's scope, which the braces close again before the
      // library handle and the agent are set up.
      hxk::Host::Scope scope(host());
      hxk::net::PortsetOptions ps;
      ps.name = "vs0";
      ps.gnsId = "ds-0";
      // The packet callback does nothing: these tests look at settings and send no traffic.
      hxk_Portset* set = hxk::net::Switch::Get().CreatePortset(ps, [](hxk_PortID, hxk_PktList*) {});
      ASSERT_NE(set, nullptr);
      for (int vm = 1; vm <= 2; ++vm) {
        hxk::net::PortOptions o{"vm" + std::to_string(vm) + ".eth0", false, nullptr, 0, kVmUuids[vm - 1], 1};
        o.pktfil.push_back({kDfwAgentName, 0, 0});
        ASSERT_NE(hxk::net::Switch::Get().ConnectPort(set, std::move(o)), HXK_PORT_INVALID);
      }
    }
    handle_.reset(CLumoFWLibHandle::GetInstance());
    // The channel is what connects the handle to the module's device. A handle without one is how
    // a later test makes the settings fail.
    handle_->setIOChannel(new CLumoFWIOChannelIOCTL(DfwLib::kDeviceName));
    // vif-3 has an LSP id but names a filter on a VM that was never connected. vif-4 is the
    // opposite: its filter name exists, but without an LSP id there is no port to look up a
    // profile for.
    filters_ = {{"vif-1", Filter("vm1.eth0.talvor-sfw", LspText(1))},
                {"vif-2", Filter("vm2.eth0.talvor-sfw", LspText(2))},
                {"vif-3", Filter("vm3.eth0.talvor-sfw", LspText(3))},
                {"vif-4", Filter("vm2.eth0.talvor-sfw", "")}};
    app_.reset(new DfwMain(nullptr, nullptr, nullptr, profiles_));
    // The filters and the library handle must be in place before the pass, which needs both.
    // Feeding the four ports as a full sync and running one pass settles the defaults, so each
    // test starts from a known state with no requests waiting.
    app_->GetFilterRepo()->SetFilters(0, filters_);
    monitor()->SetLibHandle(handle_.get());
    monitor()->Start();
    profiles_->Feed({up::Port(1), up::Port(2), up::Port(3), up::Port(4)}, true);
    monitor()->RunPass();
  }
  void TearDown() override {
    FW_SetLibPrettyPrinting(nullptr, nullptr);
    // The agent goes before the handle, because its monitor was given a plain pointer to it. The
    // switch is reset next, inside the host's scope, and the host itself comes last.
    app_.reset();
    handle_.reset();
    {
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
    }
    HostFixture::TearDown();
  }

  static FilterRecord Filter(const std::string& name, const std::string& lsp) {
    FilterRecord r;
    r.info.filterName = name;
    r.info.agentName = kDfwAgentName;
    r.info.lspId = lsp;
    return r;
  }
  DfwFilterConfig* monitor() { return app_->GetFilterConfig(); }
  // Builds the port from the same filter name that SetUp() gave the agent, so reads and direct
  // writes reach the filter that the monitor configures.
  marrow_port_ Port(int vm) {
    marrow_port_ port;
    MakeFilterPort(Filter("vm" + std::to_string(vm) + ".eth0.talvor-sfw", "").info, port);
    return port;
  }

  // UDP, ICMP, TCP and other limits, SYN cache, ACK and RST spoofing.
  std::vector<uint32_t> FloodOf(int vm) {
    marrow_port_ port = Port(vm);
    FWFloodStat_t stat{};
    EXPECT_EQ(FW_GetFloodStat(handle_.get(), &port, nullptr, &stat), FW_STATUS_OK);
    // Picks seven words out of the statistics, in the order named above. A profile with a UDP
    // limit of 100 therefore reads {100, 0, 101, 0, 0, 0, 0}, with TCP at index 2.
    return {stat.words[0], stat.words[2], stat.words[4], stat.words[6], stat.words[8], stat.words[11], stat.words[12]};
  }
  FWInstTimeout_ TimeoutsOf(int vm) {
    marrow_port_ port = Port(vm);
    FWInstTimeout_ t{};
    // The flags are set for all slots before the call, so that the request covers each timeout and
    // not just some.
    for (auto& v : t.valid) v = 1;
    EXPECT_EQ(FW_GetTimeout(handle_.get(), &port, nullptr, &t), FW_STATUS_OK);
    return t;
  }
  std::string DnsOf(int vm) {
    marrow_port_ port = Port(vm);
    std::string text;
    // The profile is not returned in a structure but printed, so the text is gathered through the
    // printing hook. The hook is taken away at once, since it points at a local string.
    FW_SetLibPrettyPrinting(Collect, &text);
    EXPECT_EQ(FW_GetDnsConfigProfile(handle_.get(), &port), FW_STATUS_OK);
    FW_SetLibPrettyPrinting(nullptr, nullptr);
    return text;
  }
  // Writes to the module directly, past the monitor, to plant a setting that the monitor does not
  // know about.
  void SetFlood(int vm, uint32_t udp) {
    marrow_port_ port = Port(vm);
    FWFloodCfg_t c{};
    c.udpLimit = udp;
    ASSERT_EQ(FW_SetFloodCfg(handle_.get(), &port, nullptr, &c), FW_STATUS_OK);
  }

  ozn::testing::ScopedLevel level_{cfgAgentDfwLogLevel, LEVEL_TRACE};
  // Shared with DfwMain: the rows a test feeds here are the ones the agent's queries are answered
  // from.
  std::shared_ptr<RowFedProfiles> profiles_ = std::make_shared<RowFedProfiles>();
  std::unique_ptr<CLumoFWLibHandle> handle_;
  FilterMap filters_;
  boost::intrusive_ptr<DfwMain> app_;
};

// As long as the vector from FloodOf(); the default profile is expected to read back as all zeros.
const std::vector<uint32_t> kNoFlood(7, 0);
constexpr const char* kAutoTtl = "Time To Live Value : auto\n";

TEST_F(DfwFeatureTest, AFullSyncSetsEveryFilterWithAPortToItsProfileOrTheDefault) {
  // An old limit on vm2, which gets no profile below. It can disappear only if the full sync
  // really writes the default instead of skipping the filter.
  SetFlood(2, 77);
  ozn::testing::LogCapture log;
  profiles_->Feed({up::Port(1), up::Port(2), up::Port(3), up::Port(4), up::ProfileSet(Flood(10, 1, 100)),
                   up::ProfileSet(Timers(11, 1, 3600)), up::ProfileSet(Dns(12, 1, pb::DFW_DNS_NEVER_EXPIRE))},
                  true);
  monitor()->RunPass();
  const std::string text = log.Stop();

  EXPECT_EQ(FloodOf(1), (std::vector<uint32_t>{100, 0, 101, 0, 0, 0, 0}));
  EXPECT_EQ(FloodOf(2), kNoFlood) << "the default takes the old limit away";
  const FWInstTimeout_ one = TimeoutsOf(1), two = TimeoutsOf(2);
  EXPECT_EQ(one.value[2], 3600u);
  EXPECT_EQ(two.value[2], 43200u);
  // The profile gave one timer, slot 2. The other slots sampled here must still hold the defaults
  // on the same filter.
  for (unsigned slot : {0u, 1u, 3u, 10u}) EXPECT_EQ(one.value[slot], defaultTimeoutConfig.value[slot]);
  EXPECT_EQ(DnsOf(1), "Time To Live Value : Infinite\n");
  EXPECT_EQ(DnsOf(2), kAutoTtl);

  EXPECT_NE(text.find("dfw: apply flood config (new) for vif vif-1 (lsp id " + LspText(1) + ")"), std::string::npos)
      << text;
  EXPECT_NE(text.find("dfw: apply flood config (default) for vif vif-2"), std::string::npos);
  EXPECT_NE(text.find("dfw: apply dns profile for vif vif-1"), std::string::npos);
  EXPECT_NE(text.find("dfw: apply default dns profile for vif vif-2"), std::string::npos);
  // vif-3's filter is gone from the module: 21 is not a failure.
  EXPECT_NE(text.find("dfw: apply timeout config (default) for vif vif-3"), std::string::npos);
  EXPECT_EQ(text.find("LCP01106"), std::string::npos) << text;
  // vif-4 is passed over by flood, timeout and DNS in turn, which makes three lines.
  EXPECT_EQ(ozn::testing::CountOf(text, "dfw: no lsp id for vif vif-4"), 3u) << "once per feature";
}

TEST_F(DfwFeatureTest, DeltasSetOnlyTheirPortAndAProfileTakenAwayGivesTheDefault) {
  // Fed as a delta, with flood on port 1 and DNS on port 2, so each filter should change in one
  // setting and keep the rest.
  profiles_->Feed({up::ProfileSet(Flood(10, 1, 100)), up::ProfileSet(Dns(12, 2, pb::DFW_DNS_USE_TTL, 300))});
  monitor()->RunPass();
  EXPECT_EQ(FloodOf(1)[0], 100u);
  EXPECT_EQ(DnsOf(2), "Time To Live Value : 300 secs\n");
  EXPECT_EQ(DnsOf(1), kAutoTtl);

  // Two changes before a pass: the later one counts; the timeout feature
  // hears nothing and stays quiet.
  ozn::testing::LogCapture log;
  // An update row carries the new contents and the ones before, so the chain runs 100 to 200 to
  // 300. One pass follows both updates, and the filter must end at 300.
  const pb::ProfileMsg first = Flood(10, 1, 100), second = Flood(10, 1, 200);
  profiles_->Feed({up::ProfileSet(second, &first)});
  profiles_->Feed({up::ProfileSet(Flood(10, 1, 300), &second)});
  monitor()->RunPass();
  EXPECT_EQ(FloodOf(1)[0], 300u);
  // The flood feature had work for port 1, so it goes through the filters and says why vif-2 is
  // left alone. The timeout feature received no rows and must not run at all.
  EXPECT_NE(log.Text().find("dfw: skipping vif vif-2 (lsp id " + LspText(2) + ") - no new flood config"),
            std::string::npos);
  EXPECT_EQ(log.Text().find("DfwTimeoutFeature::processConfig"), std::string::npos) << log.Text();

  profiles_->Feed({up::ProfileClear(Flood(10, 1, 300))});
  monitor()->RunPass();
  EXPECT_EQ(FloodOf(1), kNoFlood);
  EXPECT_EQ(DnsOf(2), "Time To Live Value : 300 secs\n") << "other settings stay";
}

TEST_F(DfwFeatureTest, ARequestWithoutAFilterIsDroppedAndItsVifAskedAfreshWhenAdded) {
  ozn::testing::LogCapture log;
  // The profile is for port 4, whose LSP id no filter record has yet: vif-4 has an empty one. The
  // pass finds nowhere to apply it and drops the request.
  profiles_->Feed({up::ProfileSet(Flood(10, 4, 40))});
  monitor()->RunPass();
  EXPECT_NE(log.Text().find("dfw: some flood config didn't get applied"), std::string::npos) << log.Text();

  // Port 4's VIF comes, on vm2's filter.
  FilterRecord added = Filter("vm2.eth0.talvor-sfw", LspText(4));
  // The limit of 40 can no longer come from the dropped request. The monitor has to ask the
  // profile service again for the new VIF's port, which the last id asked for confirms.
  monitor()->UpdateVifList("vif-5", added, true);
  monitor()->RunPass();
  EXPECT_EQ(FloodOf(2)[0], 40u);
  EXPECT_EQ(profiles_->asked.back(), up::Id(4));
  const std::string text = log.Stop();
  EXPECT_NE(text.find("dfw: ProcessConfig: received new flood profile for LSP " + LspText(4)), std::string::npos);
  EXPECT_NE(text.find("dfw: configure flood for newly added vif vif-5 (lsp id " + LspText(4) + ")"),
            std::string::npos);
  EXPECT_EQ(ozn::testing::CountOf(text, "dfw: some flood config didn't get applied"), 1u) << "dropped";
}

TEST_F(DfwFeatureTest, AFilterThatLostItsVifGetsTheDefaultsFirst) {
  profiles_->Feed({up::ProfileSet(Flood(10, 1, 100)), up::ProfileSet(Dns(12, 1, pb::DFW_DNS_NEVER_EXPIRE))});
  monitor()->RunPass();
  ASSERT_EQ(FloodOf(1)[0], 100u);
  ozn::testing::LogCapture log;
  // Two reports for one VIF before a pass: added, then removed. The removal must win, so the
  // filter is returned to the defaults and is not configured as new.
  monitor()->UpdateVifList("vif-1", filters_["vif-1"], true);
  monitor()->UpdateVifList("vif-1", filters_["vif-1"], false);
  monitor()->RunPass();
  // vm1's filter is still in the module although its VIF is gone, so the cleanup can be read back
  // from it.
  EXPECT_EQ(FloodOf(1), kNoFlood);
  EXPECT_EQ(DnsOf(1), kAutoTtl);
  const std::string text = log.Stop();
  EXPECT_NE(text.find("dfw: ignoring a vif to enaable (filter configration)"), std::string::npos) << text;
  EXPECT_NE(text.find("dfw: cleaned up flood config for deleted vif vif-1"), std::string::npos);
  EXPECT_NE(text.find("dfw: cleaned up dns profile for deleted vif vif-1"), std::string::npos);
  EXPECT_EQ(text.find("newly added vif"), std::string::npos) << "the later call won";
}

TEST_F(DfwFeatureTest, ARefusedSettingIsLoggedAndThePassGoesOn) {
  std::unique_ptr<CLumoFWLibHandle> broken(CLumoFWLibHandle::GetInstance());
  // A session without a channel to the module.
  monitor()->SetLibHandle(broken.get());
  ozn::testing::LogCapture log;
  // A full sync makes the filters due for all three settings, so each feature runs into the
  // failing handle.
  profiles_->Feed({up::Port(1), up::Port(2), up::Port(3), up::Port(4)}, true);
  monitor()->RunPass();
  const std::string text = log.Stop();
  // The working handle goes back in before the broken one is destroyed at the end of the test, or
  // the monitor would keep a dangling pointer.
  monitor()->SetLibHandle(handle_.get());
  EXPECT_NE(text.find("dfw: failed to apply flood config for filter vm1.eth0.talvor-sfw of vif vif-1: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("dfw: failed to apply timeout config to filter vm2.eth0.talvor-sfw of vif vif-2: "),
            std::string::npos);
  EXPECT_NE(text.find("dfw: failed to apply dns profile to filter vm1.eth0.talvor-sfw of vif vif-1: "),
            std::string::npos);
  // vif-1, vif-2 and vif-3 each fail for flood, timeout and DNS, 3 * 3 = 9. vif-4 has no LSP id
  // and is never tried, and a failure on one filter does not end the pass for the others.
  EXPECT_EQ(ozn::testing::CountOf(text, R"(errorCode="LCP01106")"), 9u) << "three filters, three settings";
}

TEST_F(DfwFeatureTest, AMalformedPortIdAsksForTheZeroId) {
  ProfileList profiles;
  monitor()->QueryEffectiveProfiles("not-a-uuid", profiles);
  EXPECT_EQ(profiles_->asked.back(), SerializeUuid(0, 0));
  pb::UuidMsg zero;
  ASSERT_TRUE(zero.ParseFromString(profiles_->asked.back()));
  // Both halves must be written out even though they are zero; the has_ checks tell a field set to
  // zero from one left out.
  EXPECT_TRUE(zero.has_left() && zero.has_right());
}

// The monitor's own worker: one pass for what was posted, whatever carried
// it, and out at Stop.
TEST(DfwFilterConfigWorkerTest, PassesFollowPostsUntilStopped) {
  // No fixture here, so there is neither a module nor a library handle. The test works without
  // them because its VIF has no LSP id and is skipped before any setting is applied.
  ozn::testing::ScopedLevel level(cfgAgentDfwLogLevel, LEVEL_TRACE);
  auto profiles = std::make_shared<RowFedProfiles>();
  boost::intrusive_ptr<DfwMain> app(new DfwMain(nullptr, nullptr, nullptr, profiles));
  DfwFilterConfig* monitor = app->GetFilterConfig();
  ozn::testing::LogCapture log;
  monitor->Start();
  // processFilterRequest() stays in its loop until Stop(), so it needs a thread of its own.
  // Start() comes first.
  std::thread worker([monitor] { monitor->processFilterRequest(); });
  FilterRecord record;
  record.info.filterName = "vm9.eth0.talvor-sfw";
  monitor->UpdateVifList("vif-9", record, true);
  // The pass runs on the other thread, so the test waits for its line instead of checking at once.
  EXPECT_TRUE(log.WaitFor("dfw: no lsp id for new vif vif-9", 3)) << log.Text();
  // Rows of no profile of the three types reach no feature.
  profiles->Feed({up::Port(1)});
  // Stop() has to come before join(), which would otherwise wait for a loop that does not end. The
  // log is read after the join, when the worker can add nothing more.
  monitor->Stop();
  worker.join();
  const std::string text = log.Stop();
  EXPECT_EQ(text.find("dfw: dfw flood monitor callback called"), std::string::npos) << text;
  EXPECT_NE(text.find("dfw: update vif list with vif: vif-9, added"), std::string::npos);
  EXPECT_NE(text.find("dfw: DfwFilterConfig started"), std::string::npos);
}

}  // namespace
}  // namespace CfgAgent::testing
