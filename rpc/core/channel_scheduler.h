// Runs the operation queues of channels: weighted rounds over three
// priority levels, one run posted at a time on the dispatcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/dispatcher.h"
#include "rpc/core/core_interfaces.h"
#include "rpc/core/metrics_hooks.h"
#include "rpc/core/queue.h"

namespace ozn::rpc {

class RpcChannelScheduler : public ChannelScheduler,
                            public boost::enable_shared_from_this<RpcChannelScheduler> {
 public:
  static constexpr int kRoundsPerRun = 10;

  RpcChannelScheduler(unsigned id, Dispatcher& dispatcher, ChannelSchedulerMetrics& metrics);
  ~RpcChannelScheduler() override;

  void Enqueue(const boost::shared_ptr<Channel>& channel) override;
  void Run();

  const std::string& name() const { return name_; }

  // While one is alive on a thread, a scheduler that would post its run
  // there waits until the outermost ends (or `Release` is called), so the
  // frames of one read cost the main dispatcher one wake-up, not one each.
  class HoldRuns {
   public:
    HoldRuns();
    ~HoldRuns();
    HoldRuns(const HoldRuns&) = delete;
    HoldRuns& operator=(const HoldRuns&) = delete;
    // Posts what is held now: for a caller about to post something else
    // that must keep its place after those runs.
    static void Release();
  };

 private:
  void Schedule();
  void Post();
  bool Process(Channel& channel);
  static void Run_(const boost::weak_ptr<RpcChannelScheduler>& self, unsigned id);

  Dispatcher& dispatcher_;
  // The io service of a plain asio dispatcher, which a run is posted on
  // directly; null for any other dispatcher.
  boost::asio::io_service* const service_;
  ChannelSchedulerMetrics& metrics_;
  const unsigned id_;
  const std::string name_;
  queue::SrrQueue<boost::weak_ptr<Channel>, 3> queue_;
};

}  // namespace ozn::rpc
