// The managers' side of a hub for the health client's tests: the
// system-health service, served by a forwarding peer under hub ids.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "mpa/channel/health/health_client.h"
#include "mpa/channel/tests/fake_node_proxy.h"
#include "rpc/core/server.h"
#include "talvor/ozn/sha/sha.rpc.pb.h"

namespace ozn::channel_testing {

using talvor::ozn::messaging::GenericUnifiedMsg;
using talvor::ozn::sha::ShaReportMpUnifiedMsg;

// The managers' side of the hub: keeps every one-way report it gets.
class FakeHub : public talvor::ozn::sha::ShaMpService::Service {
 public:
  void RpcMsgHandler(rpc::CallContext*, const GenericUnifiedMsg&,
                     const boost::intrusive_ptr<rpc::CallHandle<GenericUnifiedMsg>>& handle) override {
    handle->writer()->Last(GenericUnifiedMsg());
  }
  void MsgHandler(rpc::CallContext* context, const GenericUnifiedMsg& request,
                  const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::VoidMsg>>& handle) override {
    ShaReportMpUnifiedMsg report;
    EXPECT_TRUE(report.ParseFromString(request.msg()));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(report);
      callers_.push_back(context->server_context.client_id);
    }
    handle->writer()->Last(talvor::ozn::VoidMsg());
  }
  std::vector<ShaReportMpUnifiedMsg> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<std::string> callers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callers_;
  }

 private:
  std::mutex mutex_;
  std::vector<ShaReportMpUnifiedMsg> reports_;
  std::vector<std::string> callers_;
};

// What the health client meets in place of the node proxy: the information
// service, a forwarding peer serving the hubs `served` (by the right word
// of their UUID) and a configuration logging at `level`; `settings` points
// the client at all three.
struct HealthPeers {
  explicit HealthPeers(const std::vector<uint64_t>& served, int level = 4) {
    infoPeer.Start({&info});
    Serve(served);
    dir.Write("kelnop.xml", "<config><log><level>" + std::to_string(level) + "</level></log></config>");
    settings.configFile = dir.file("kelnop.xml");
    settings.infoEndpoint = infoPeer.endpoint();
    settings.forwardingEndpoint = forwarding.endpoint();
  }
  // Restarts the forwarding peer serving `served` under their ids.
  void Serve(const std::vector<uint64_t>& served) {
    std::vector<std::string> ids;
    for (uint64_t right : served) ids.push_back(HubText(right));
    forwarding.Stop();
    forwarding.Start({&hub}, ids);
  }

  FakeInfoService info;
  FakeHub hub;
  Peer infoPeer{Loopback(testing::FreeTcpPort())};
  Peer forwarding{Loopback(testing::FreeTcpPort())};
  testing::TempDir dir{"ozn-kelnop"};
  sha::Settings settings;
};

}  // namespace ozn::channel_testing
