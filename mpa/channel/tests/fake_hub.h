// The managers' side of a hub for the health client's tests: the
// system-health service, served by a forwarding peer under hub ids.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace ozn::channel_testing
