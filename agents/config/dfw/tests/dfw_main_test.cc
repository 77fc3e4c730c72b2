// The firewall app on a dispatcher, a state cache and a store client that
// keeps what is written: store batches and posted filters wake its process
// loop, which decides what every filter gets; the per-filter operations are
// recorded instead of sent.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_msg_cache.h"
#include "agents/config/dfw/tests/dfw_rows.h"
#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/statecache/config_table.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"

namespace CfgAgent::testing {
namespace {

using namespace std::chrono_literals;

// Runs the firewall app's process loop on worker threads and checks which per-filter calls and
// store writes each pass makes, and in what order. A test opens a log capture, starts the app, and
// hands it work either as dispatched store rows or as requests posted on the app itself. It then
// waits for the line that ends a pass before it takes the recorded calls and drains the store
// client's write queue. That wait matters, because the calls are recorded on the loop's thread and
// a list taken too early would be incomplete.
class RecordingOps : public DfwFilterOps {
 public:
  bool CleanupFilter(const FilterRecord& f) override { return Record("cleanup " + f.info.vifId, f.info.vifId != failing); }
  bool ApplyRuleConfig(const FilterRecord& f, bool) override {
    // The sleep comes before Record takes the mutex, so a slow apply does not hold up a test
    // thread that calls Take. The delay is atomic because a test changes it while the loop is
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(applyDelayMs.load()));
    return Record("apply " + f.info.vifId, true);
  }
  bool UpdateAddrSets(const FilterRecord& f, const std::set<std::string>& changed) override {
    std::string text = "addrsets " + f.info.vifId;
    for (const auto& c : changed) text += " " + c;
    return Record(text, true);
  }
  bool ApplyGlobalAddrSetConfig() override { return Record("global", true); }
  bool CleanGlobalAddrSets(bool check) override { return Record(check ? "clean-shared checked" : "clean-shared", true); }
  bool SetExportVersion(const FilterRecord& f, uint32_t version) override {
    return Record("export " + f.info.vifId + " " + std::to_string(version), true);
  }
  bool SetFastpathFlag(const FilterRecord& f, bool) override { return Record("fastpath " + f.info.vifId, true); }

  // Moving the vector out under the lock leaves calls_ empty, so a second Take returns just the
  // calls made since the first. Tests with several passes rely on this to compare one pass at a
  // time.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(calls_);
  }
  // Read on the loop's thread without the mutex, so set it before Start. It begins empty, which
  // equals the id of a filter that has no VIF.
  std::string failing;
  std::atomic<int> applyDelayMs{0};

 private:
  // The call is recorded even when it is to fail, so a failing clean-up still shows up in the list
  // that Take returns.
  bool Record(const std::string& call, bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    return ok;
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The filter name is derived from the VIF id: "vif-b" gives "vif-b.filter", which is the name the
// skip message in the log is checked for.
FilterRecord Filter(const std::string& vif, const std::string& lsp) {
  FilterRecord r;
  r.info.filterName = vif + ".filter";
  r.info.agentName = "talvor-sfw";
  r.info.vifId = vif;
  r.info.lspId = lsp;
  return r;
}

class DfwMainTest : public ::testing::Test {
 protected:
  DfwMainTest()
      // The loop, the filter repository's two loops and its link's two.
      : workers_(1, 8),
        level_(cfgAgentDfwLogLevel, LEVEL_TRACE),
        cache_(new StateCache),
        dispatcher_(new MsgDispatcher(std::make_shared<DispatchQueue>())),
        store_(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr)),
        app_(new DfwMain(cache_->GetConfigTable(), dispatcher_.get(), store_.get(), nullptr)) {
    // The app takes ownership of the recorder and ops_ stays behind as a plain pointer, so it may
    // be used only while app_ still holds these operations.
    auto ops = std::make_unique<RecordingOps>();
    ops_ = ops.get();
    app_->SetFilterOps(std::move(ops));
    // vif-a sits on port 30 and vif-c on port 31, while vif-b has no port. The expected call lists
    // follow from this: rules are applied to vif-a and vif-c, and vif-b is skipped.
    app_->GetFilterRepo()->SetFilters(0, {{"vif-a", Filter("vif-a", IdText(30))},
                                          {"vif-b", Filter("vif-b", "")},
                                          {"vif-c", Filter("vif-c", IdText(31))}});
  }
  // Stopping here, before the members are destroyed, keeps the loop from running on while the
  // store client, dispatcher and cache go away. One test has already stopped the app by then, so
  // Stop has to bear a second call.
  ~DfwMainTest() override { app_->Stop(); }

  void Start(bool optimization = false) {
    boost::property_tree::ptree cfg;
    cfg.put("default.config_optimization", optimization);
    app_->Start(cfg);
  }
  void Dispatch(const UpdateList& rows, bool fullSync = false) {
    dispatcher_->Dispatch(Batch{{{DFW, rows}}, fullSync});
  }
  // Waits for the n-th finished pass.
  bool Passes(const ozn::testing::LogCapture& log, size_t n) {
    // Counts finished passes since the capture began, failed ones included, so n is cumulative: a
    // test that has waited for 1 waits for 2 next. The comparison is "at least", since a further
    // pass may end between two looks at the log.
    return ozn::testing::Eventually([&] {
      const std::string text = log.Text();
      return ozn::testing::CountOf(text, "dfw: Successfully processed request") +
                 ozn::testing::CountOf(text, "dfw: Failed to process request") >=
             n;
    });
  }
  // What reached the store client, as "type:body" of each put.
  std::vector<std::string> Written() {
    // Drains the queue, so a later call returns just what was written since. The size is checked
    // before each Get, which ends the loop once nothing is left.
    std::vector<std::string> out;
    auto& q = *store_->GetWriteQueue();
    while (q.size() > 0) {
      std::unique_ptr<ModifyRequestList> list(q.Get());
      for (const auto& request : *list) {
        // Expects one put in each request. Whatever is not a barrier is read as a runtime status,
        // and its first realization error is taken without a check, so a status without errors
        // does not fit this helper.
        const auto& object = request.modify(0).put().object();
        if (object.object_type() == v::PROCESSED_BARRIER) {
          v::ProcessedBarrierMsg m;
          m.ParseFromString(object.object_body());
          out.push_back("barrier " + std::to_string(m.vertical_id()) + " " + std::to_string(m.barrier_num()));
        } else {
          v::RuntimeStatusMsg m;
          m.ParseFromString(object.object_body());
          out.push_back("status " + std::to_string(m.component_id()) + " " +
                        std::to_string(m.realization_error(0).error_id()));
        }
      }
    }
    return out;
  }

  // Declaration order matters: app_ is built from the cache, dispatcher and store client and so
  // comes after them. Destruction runs the other way, with app_ released first and the workers
  // last.
  ScopedWorkers workers_;
  ozn::testing::ScopedLevel level_;
  boost::intrusive_ptr<StateCache> cache_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<VelkdbClient> store_;
  boost::intrusive_ptr<DfwMain> app_;
  RecordingOps* ops_ = nullptr;
};

TEST_F(DfwMainTest, StartsRegisteredAndStopsOnItsWakeUp) {
  ozn::testing::LogCapture log;
  Start();
  boost::intrusive_ptr<DfwMsgCache> other(new DfwMsgCache(nullptr, nullptr));
  // The app holds both its dispatcher slot and its observer place while it runs, so a second
  // registration for either one is refused. After Stop the same two calls succeed, which shows
  // that Stop gives both back.
  EXPECT_FALSE(dispatcher_->RegisterComponent(DFW, ComponentPtr(other.get()))) << "slot 4 is the firewall's";
  EXPECT_FALSE(cache_->GetConfigTable()->RegisterRuntimeStateObserver(24, app_->GetFilterRepo()));
  app_->RequestRefresh();
  ASSERT_TRUE(Passes(log, 1));
  app_->Stop();
  ASSERT_TRUE(Passes(log, 2)) << "the loop wakes for the stop";
  EXPECT_TRUE(dispatcher_->RegisterComponent(DFW, ComponentPtr(other.get())));
  EXPECT_TRUE(cache_->GetConfigTable()->RegisterRuntimeStateObserver(24, app_->GetFilterRepo()));
  // The two registrations made as proof are taken back here, so that neither the dispatcher nor
  // the config table still holds them when the test ends.
  cache_->GetConfigTable()->UnregisterRuntimeStateObserver(app_->GetFilterRepo());
  dispatcher_->UnregisterComponent(ComponentPtr(other.get()));
  // A stopped loop takes nothing more: posts after the stop stay posted.
  app_->RequestRefresh();
  // Something that must not happen cannot be waited for, so the test allows 100 ms and then counts
  // the wake-ups. Two are expected, one for the first refresh and one for the stop; a third would
  // mean the late post was taken.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ozn::testing::CountOf(log.Text(), "dfw: process loop wakes up to process request"), 2u);
  EXPECT_TRUE(Written().empty()) << "a wake-up without store work writes no barrier";
}

TEST_F(DfwMainTest, AStoreBatchConfiguresEveryFilterWithAPortAndWritesTheBarrier) {
  ozn::testing::LogCapture log;
  Start();
  Dispatch({Section(1), Rule(10, 1001, 1), Barrier(7)}, true);
  ASSERT_TRUE(Passes(log, 1));
  const std::string text = log.Text();
  EXPECT_NE(text.find("dfw: skip dfw filter of no lsp id, vif: vif-b, name: vif-b.filter"), std::string::npos);
  EXPECT_NE(text.find("dfw: update the processed barrier number to velkdb: 7"), std::string::npos);
  // The order is part of the check: shared sets are configured before the filters that may use
  // them, and cleaned after the last filter. vif-b is missing because it has no port.
  EXPECT_EQ(ops_->Take(), (std::vector<std::string>{"global", "apply vif-a", "apply vif-c", "clean-shared checked"}));
  EXPECT_EQ(Written(), (std::vector<std::string>{"status 1 0", "barrier 1 7"}));
}

TEST_F(DfwMainTest, PostsBeforeAPassCoalesceAndTheNewestWins) {
  ozn::testing::LogCapture log;
  // Posted before Start, so one pass finds all three requests. vif-a is first disabled and then
  // enabled; as the newer request replaces the older, the list below has an apply for vif-a and no
  // clean-up.
  app_->RequestVifConfig("vif-a", Filter("vif-a", IdText(30)), false, DfwMain::KIND_DFW);
  app_->RequestVifConfig("vif-a", Filter("vif-a", IdText(30)), true, DfwMain::KIND_DFW);
  app_->RequestVifConfig("vif-s", Filter("vif-s", ""), true, DfwMain::KIND_SI);
  Start();
  ASSERT_TRUE(Passes(log, 1));
  const std::string text = log.Text();
  EXPECT_NE(text.find("dfw: ignoring a vif to disable from dfwFilterRepo request"), std::string::npos);
  EXPECT_NE(text.find("dfw: dfwFilterRepo(si) requests a vif update config: vif-s"), std::string::npos);
  EXPECT_NE(text.find("dfw: skip si filter of no lsp id, vif: vif-s"), std::string::npos);
  // Both enabled VIFs get their fastpath flag, but just vif-a goes on to an apply, since vif-s has
  // no port.
  EXPECT_EQ(ops_->Take(), (std::vector<std::string>{"fastpath vif-a", "fastpath vif-s", "global", "apply vif-a",
                                                    "clean-shared checked"}));
  EXPECT_TRUE(Written().empty()) << "no store work, no barrier";
}

TEST_F(DfwMainTest, WithOptimizationUnaffectedFiltersGetOnlyTheirChangedSets) {
  ozn::testing::LogCapture log;
  Start(true);
  Dispatch({Global(-1, 0, 0, 1), Section(1), Rule(10, 1001, 1), Barrier(1)}, true);
  ASSERT_TRUE(Passes(log, 1));
  EXPECT_EQ(ops_->Take(), (std::vector<std::string>{"apply vif-a", "apply vif-c", "clean-shared"}));
  // Neither row is a rule or a section, so the pass need not redo each filter. The relation names
  // port 30, so vif-a is applied in full; vif-c on port 31 is told only that set 21 changed.
  Dispatch({Relation(30, 21), Container(21), Barrier(2)});
  ASSERT_TRUE(Passes(log, 2));
  EXPECT_EQ(ops_->Take(), (std::vector<std::string>{"apply vif-a", "addrsets vif-c " + IdText(21), "clean-shared"}));
}

TEST_F(DfwMainTest, AFailingCleanUpEndsThePassButTheBarrierIsWritten) {
  ozn::testing::LogCapture log;
  ops_->failing = "vif-x";
  // Put straight into the cache before the loop runs, so barrier 3 is already pending when the
  // first pass takes the two clean-ups.
  app_->GetMsgCache()->UpdateDesiredState({Barrier(3)}, false);
  app_->RequestVifConfig("vif-x", Filter("vif-x", IdText(40)), false, DfwMain::KIND_DFW);
  app_->RequestVifConfig("vif-y", Filter("vif-y", IdText(41)), false, DfwMain::KIND_DFW);
  Start();
  ASSERT_TRUE(Passes(log, 1));
  const std::string text = log.Text();
  EXPECT_NE(text.find("dfw: Failed to process request"), std::string::npos);
  EXPECT_NE(text.find(R"(errorCode="LCP01155")"), std::string::npos);
  // vif-x fails first, so vif-y is not tried and the shared sets are not cleaned. The barrier is
  // written all the same, without a status beside it.
  EXPECT_EQ(ops_->Take(), std::vector<std::string>{"cleanup vif-x"});
  EXPECT_EQ(Written(), std::vector<std::string>{"barrier 1 3"});
}

// The repository's clean-up of a filter without a VIF runs in the pass,
// before the VIFs' own.
TEST_F(DfwMainTest, AFilterCleanUpIsPostedToTheLoop) {
  ozn::testing::LogCapture log;
  // With failing left empty, the clean-up of the filter without a VIF id would count as the
  // failing one and end the pass early. A value that no filter here has lets both clean-ups
  // succeed.
  ops_->failing = "none";
  FilterRecord lost = Filter("", "");
  lost.info.filterName = "vm7.eth0.talvor-sfw";
  app_->RequestFilterCleanup(lost);
  app_->RequestVifConfig("vif-x", Filter("vif-x", IdText(40)), false, DfwMain::KIND_DFW);
  Start();
  ASSERT_TRUE(Passes(log, 1));
  EXPECT_EQ(ops_->Take(), (std::vector<std::string>{"cleanup ", "cleanup vif-x", "clean-shared checked"}));
}

TEST_F(DfwMainTest, ManagersAboveTwoFourGetTheNewExportVersion) {
  struct Case {
    int major, minor;
    bool exported;
  };
  ozn::testing::LogCapture log;
  Start();
  size_t passes = 0;
  // Each version differs from the one before, so each batch gives the loop work. The pass number
  // grows along with it because the log capture spans all three cases.
  for (const Case& c : {Case{2, 4, false}, Case{2, 5, true}, Case{3, 0, true}}) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    Dispatch({Global(c.major, c.minor, 1, 1)});
    ASSERT_TRUE(Passes(log, ++passes));
    const std::vector<std::string> calls = ops_->Take();
    // The version goes to vif-b as well, although it has no port and gets no rules. For 2.4 the
    // expected list is empty; for 2.5 and 3.0 it is these three calls.
    const std::vector<std::string> exported{"export vif-a 1100", "export vif-b 1100", "export vif-c 1100"};
    EXPECT_EQ(calls, c.exported ? exported : std::vector<std::string>{});
  }
}

TEST_F(DfwMainTest, PassTimesKeepTheLastAndTheLongest) {
  ozn::testing::LogCapture log;
  Start();
  // The sleep sits inside the apply call, so the first pass lasts at least 120 ms. The second pass
  // has no delay, so the last time drops below it while the longest must stay.
  ops_->applyDelayMs = 120;
  app_->RequestVifConfig("vif-a", Filter("vif-a", IdText(30)), true, DfwMain::KIND_DFW);
  ASSERT_TRUE(Passes(log, 1));
  ops_->applyDelayMs = 0;
  app_->RequestVifConfig("vif-a", Filter("vif-a", IdText(30)), true, DfwMain::KIND_DFW);
  ASSERT_TRUE(Passes(log, 2));
  EXPECT_GE(app_->MaxUpdateMs(), 120u);
  EXPECT_LT(app_->LastUpdateMs(), app_->MaxUpdateMs());
}

}  // namespace
}  // namespace CfgAgent::testing
