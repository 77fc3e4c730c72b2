// The firewall app behind a store-server: a controller writes the rule base
// and then one rule at a time, each with its barrier; a bare monitor sees
// both the controller's rules (the store's own latency) and the processed
// barriers the app writes back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agents/config/dfw/bench/dfw_bench_world.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/store_test_support.h"

namespace CfgAgent::bench {

class StoreRoad {
 public:
  StoreRoad();
  ~StoreRoad();
  bool ok() const { return ok_; }
  // The whole rule base in transactions of `perWrite` objects, the barrier
  // in the last.
  bool Populate(const RuleBase& base, uint64_t barrier, unsigned perWrite);
  // The app connected to the store; true once it wrote `barrier`.
  bool StartApp(FirewallHost& host, uint64_t barrier);
  FirewallApp& app() { return *app_; }

  struct Times {
    double monitorMs = 0;  // the controller's rule seen by the bare monitor
    double barrierMs = 0;  // the app's processed barrier seen by it
  };
  // One more rule of section 0 and the barrier in one transaction.
  bool AddRule(const RuleBase& base, unsigned n, uint64_t barrier, Times* times);

 private:
  bool Write(const std::vector<const google::protobuf::Message*>& objects);
  bool WaitBarrier(uint64_t barrier, std::chrono::seconds timeout);

  ozn::testing::TempDir dir_{"dfw-bench-store"};
  const std::string endpoint_;
  std::unique_ptr<ozn::AsioOznProvider> provider_;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> server_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> controller_, monitor_;
  std::unique_ptr<FirewallApp> app_;
  bool ok_ = false;

  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t wantRule_ = 0;
  uint64_t lastBarrier_ = 0;
  Clock::time_point ruleAt_, barrierAt_;
  bool ruleSeen_ = false;
};

}  // namespace CfgAgent::bench
