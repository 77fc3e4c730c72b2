/*
 * Runs a store server as a process of its own and measures how long a rule takes through the store
 * and through the firewall app. A controller client writes, the app processes, and a monitor
 * client stamps the arrival of rules and processed barriers. The monitor's callback shares its
 * findings with the waiting methods under mutex_ and signals them through cv_. The order of use is
 * ok(), Populate, StartApp with the barrier Populate wrote, then AddRule with rising barriers.
 */
#include "agents/config/dfw/bench/dfw_store_road.h"

#include <boost/property_tree/ptree.hpp>
#include <atomic>

#include "common/testing/ports.h"
#include "common/testing/wait.h"
#include "store/service/tests/modify_request.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_group.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"

namespace CfgAgent::bench {

namespace v = talvor::ozn::velkdb;
using namespace std::chrono_literals;

namespace {
// Ties the callback to the monitor's statements: RegisterMonitorCallback and ConfigureMonitor must
// be given the same number.
constexpr uint32_t kMonitorModule = 7;

boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}
}  // namespace

StoreRoad::StoreRoad()
    : endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())),
      provider_(std::make_unique<ozn::AsioOznProvider>(NoSignals())) {
  provider_->RunAsync(4);
  server_ = std::make_unique<ozn::velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{endpoint_});
  // Returning here leaves ok_ false and both clients null, so Populate and AddRule must not be
  // called unless ok() is true.
  if (!server_->WaitReady(60s)) return;
  controller_ = std::make_shared<ozn::velkdb::VelkDbClient>("central-controller", ozn::net::Endpoint(endpoint_),
                                                            *provider_, nullptr, true, true, false);
  controller_->StartAsync();
  monitor_ = std::make_shared<ozn::velkdb::VelkDbClient>("stats-exporter", ozn::net::Endpoint(endpoint_), *provider_,
                                                         nullptr, true, true, false);
  monitor_->RegisterMonitorCallback(
      kMonitorModule,
      [this](const v::MonitorUpdateMsg& u) {
        if (!u.has_value()) return;
        // Taken before the lock and the parsing, so neither adds to the measured latency.
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        if (u.object_type() == v::PROCESSED_BARRIER) {
          v::ProcessedBarrierMsg m;
          if (m.ParseFromString(u.value()) && m.vertical_id() == kDfwVertical) {
            // The latest barrier overwrites the last one without a comparison, so the waits rely
            // on barrier numbers that rise.
            lastBarrier_ = m.barrier_num();
            barrierAt_ = now;
          }
        } else if (u.object_type() == v::RULE) {
          v::RuleMsg m;
          // Only the first sighting counts; a later update of the same rule must not move ruleAt_.
          if (m.ParseFromString(u.value()) && m.uuid().right() == wantRule_ && !ruleSeen_) {
            ruleSeen_ = true;
            ruleAt_ = now;
          }
        }
        cv_.notify_all();
      },
      [] {}, 1);
  std::vector<v::MonitorStatementMsg> statements(2);
  statements[0].mutable_object()->set_object_type(v::PROCESSED_BARRIER);
  statements[1].mutable_object()->set_object_type(v::RULE);
  monitor_->ConfigureMonitor(statements, {}, kMonitorModule, 1);
  // Started only after the callback and the statements are in place, so no update can arrive
  // before there is something to receive it.
  monitor_->StartAsync();
  ok_ = true;
}

StoreRoad::~StoreRoad() {
  // The app and both clients use the provider, so they go before it stops. Stopping it here, not
  // in the members' destruction, matters because mutex_ and cv_ are declared after it and would be
  // destroyed first, while the callback still uses them.
  app_.reset();
  controller_.reset();
  monitor_.reset();
  provider_->StopAndWait();
}

bool StoreRoad::Write(const std::vector<const google::protobuf::Message*>& objects) {
  // Shared with the callback, which may still run after the wait has given up and this frame is
  // gone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  controller_->Modify({ozn::velkdb::test::ModifyOf(objects, false, false)}, [done] { *done = true; });
  return ozn::testing::Eventually([&] { return done->load(); }, 120s, 1ms);
}

// Queues each section ahead of its rules and the barrier after everything else. Each write is
// waited for before the next, so the barrier cannot overtake the rows it stands for. The default
// rule base makes 11,202 objects: with perWrite 1000 that is eleven full writes and one of 202. A
// perWrite of 0 never matches the chunk's size, so everything goes in one write.
bool StoreRoad::Populate(const RuleBase& base, uint64_t barrier, unsigned perWrite) {
  std::vector<std::unique_ptr<google::protobuf::Message>> objects;
  auto group = std::make_unique<v::ContainerMsg>();
  *group->mutable_id() = ObjectId(kGroup);
  objects.push_back(std::move(group));
  for (unsigned c = 0; c < base.containers; ++c) objects.push_back(std::make_unique<v::ContainerMsg>(ContainerOf(base, c, 0)));
  for (unsigned s = 0; s < base.sections; ++s) {
    objects.push_back(std::make_unique<v::RuleSectionMsg>(SectionOf(s, 0)));
    for (unsigned r = 0; r < base.rulesPerSection; ++r)
      objects.push_back(std::make_unique<v::RuleMsg>(RuleOf(base, s, r)));
  }
  for (unsigned f = 0; f < base.filters; ++f) objects.push_back(std::make_unique<v::EntityGroupRelationMsg>(RelationOf(f)));
  objects.push_back(std::make_unique<v::BarrierMsg>(BarrierOf(barrier)));
  std::vector<const google::protobuf::Message*> chunk;
  for (size_t i = 0; i < objects.size(); ++i) {
    chunk.push_back(objects[i].get());
    if (chunk.size() == perWrite || i + 1 == objects.size()) {
      if (!Write(chunk)) return false;
      chunk.clear();
    }
  }
  return true;
}

bool StoreRoad::WaitBarrier(uint64_t barrier, std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is checked before sleeping, so a barrier that has already arrived, or a later
  // one, returns at once.
  return cv_.wait_for(lock, timeout, [&] { return lastBarrier_ >= barrier; });
}

bool StoreRoad::StartApp(FirewallHost& host, uint64_t barrier) {
  app_ = std::make_unique<FirewallApp>(host, provider_.get(), endpoint_);
  app_->StartStore();
  return WaitBarrier(barrier, 300s);
}

bool StoreRoad::AddRule(const RuleBase& base, unsigned n, uint64_t barrier, Times* times) {
  v::RuleMsg rule = RuleOf(base, 0, base.rulesPerSection + n);
  // Ids past the rule base's.
  constexpr uint64_t kAdded = 900'000;
  *rule.mutable_uuid() = ObjectId(kRuleBase + kAdded + n);
  rule.set_id(static_cast<uint32_t>(kAdded + n));
  const v::BarrierMsg mark = BarrierOf(barrier);
  {
    // Armed before the write, or the monitor could see the rule while the callback still looks for
    // the previous one. lastBarrier_ is not reset, so `barrier` must be higher than any seen
    // before; otherwise the wait could end on an old barrierAt_.
    std::lock_guard<std::mutex> lock(mutex_);
    wantRule_ = rule.uuid().right();
    ruleSeen_ = false;
  }
  const Clock::time_point start = Clock::now();
  controller_->Modify({ozn::velkdb::test::ModifyOf({&rule, &mark}, false, false)}, [] {});
  std::unique_lock<std::mutex> lock(mutex_);
  // On a timeout `times` is left as it was. Otherwise the lock is still held below, so both stamps
  // are read without the callback changing them.
  if (!cv_.wait_for(lock, 120s, [&] { return ruleSeen_ && lastBarrier_ >= barrier; })) return false;
  times->monitorMs = std::chrono::duration<double, std::milli>(ruleAt_ - start).count();
  times->barrierMs = std::chrono::duration<double, std::milli>(barrierAt_ - start).count();
  return true;
}

}  // namespace CfgAgent::bench
