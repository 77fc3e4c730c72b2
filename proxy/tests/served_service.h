// One service served over a real RPC connection on loopback, and a stub of
// it on a client provider of its own: where a test of a proxy service starts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "common/testing/ports.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/core/server.h"
#include "rpc/core/stub_factory.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::OznProxy::test {

template <typename Stub>
class ServedService {
 public:
  // Serves `service`, which outlives this, and waits for the stub named
  // `client`; a failure is a fatal failure of the calling test.
  void Start(rpc::ServiceBase* service, const std::string& client) {
    rpc::ServerBuilder builder = server_provider_.rpc().NewServerBuilder();
    builder.AddListeningEndpoint(net::Endpoint(endpoint_));
    builder.RegisterService(service, 0);
    server_.reset(builder.BuildStarted());
    ASSERT_TRUE(server_);
    server_provider_.RunAsync(1);
    client_.RunAsync(1);
    auto created = std::make_shared<std::promise<boost::optional<Stub>>>();
    stubs_.create<Stub>(client, endpoint_, [created](const boost::optional<Stub>& stub, rpc::StubCreationStatus) {
      created->set_value(stub);
    });
    auto future = created->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    stub_ = future.get();
    ASSERT_TRUE(stub_);
  }
  void Stop() {
    client_.StopAndWait();
    server_provider_.StopAndWait();
    server_.reset();
  }
  Stub* operator->() { return &*stub_; }

 private:
  AsioOznProvider server_provider_{NoSignals()};
  std::unique_ptr<rpc::Server> server_;
  const std::string endpoint_ = "tcp://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort());
  AsioOznProvider client_{NoSignals()};
  rpc::StubFactory stubs_{client_.rpc(), client_.dispatcher(), client_.timers()};
  boost::optional<Stub> stub_;
};

}  // namespace ozn::OznProxy::test
