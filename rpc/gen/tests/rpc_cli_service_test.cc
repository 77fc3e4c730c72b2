// The command-line service over a real RPC connection, called through its
// generated stub.
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "process_stack.h"
#include "rpc/core/rpc_cli_service.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/rpc/rpc_cli.rpc.pb.h"

namespace {

using namespace std::chrono_literals;
namespace msg = talvor::ozn::rpc;
typedef msg::RpcCliService::Stub CliStub;

// The single answer of a call and its final status.
template <class Rsp>
class Answer : public ozn::rpc::CallObserver<Rsp> {
 public:
  void Next(const Rsp& message) override {
    ++messages_;
    response_ = message;
  }
  // Next fills messages_ and response_ before this, and Get reads them only once the future is
  // ready, so they need no lock.
  void CallStatus(const ozn::rpc::Status& status) override { done_.set_value(status); }
  // The response, after a successful call with exactly one message.
  Rsp Get() {
    // A promise gives out its future only once, so an Answer serves one call and one Get.
    auto f = done_.get_future();
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(f.get().ok());
    EXPECT_EQ(messages_, 1);
    return response_;
  }

 private:
  std::promise<ozn::rpc::Status> done_;
  int messages_ = 0;
  Rsp response_;
};

// Runs the service in one stack and calls it from another. Members are destroyed in reverse order,
// so cli_ and stubs_ go before the stacks, and the socket directory goes last.
class RpcCliServiceTest : public ::testing::Test {
 protected:
  // Serves a listing of `transport` and returns a stub connected to it.
  CliStub Connect(ozn::rpc::RpcTransport& transport) {
    // The transport being listed need not be the one that carries the request: one test passes the
    // server's own, the other that of an idle stack.
    cli_ = std::make_unique<ozn::rpc::RpcCliService>(transport);
    server_.Register(cli_->service());
    server_.Listen(endpoint_);
    // The stub arrives through a callback; the promise turns that into a wait of up to 20 seconds.
    std::promise<boost::optional<CliStub>> created;
    stubs_.create<CliStub>("cli-test", endpoint_,
                           [&created](const boost::optional<CliStub>& stub, ozn::rpc::StubCreationStatus) {
                             created.set_value(stub);
                           });
    auto f = created.get_future();
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    boost::optional<CliStub> stub = f.get();
    EXPECT_TRUE(stub);
    return *stub;
  }
  msg::RpcConnectionsRspMsg Connections(CliStub& stub) {
    Answer<msg::RpcConnectionsRspMsg> answer;
    stub.GetConnections(msg::RpcConnectionsReqMsg(), &answer);
    return answer.Get();
  }
  msg::RpcStreamsRspMsg Streams(CliStub& stub) {
    Answer<msg::RpcStreamsRspMsg> answer;
    stub.GetStreams(msg::RpcStreamsReqMsg(), &answer);
    return answer.Get();
  }
  void TearDown() override {
    // Both stacks stop before the service is unregistered. cli_ is null in a test that never
    // called Connect.
    client_.Stop();
    server_.Stop();
    if (cli_) server_.Unregister(cli_->service());
  }

  ozn::testing::TempDir dir_{"ozn-rpc-cli"};
  // Built from dir_, so it must stay declared below it; stubs_ depends on client_ in the same way.
  const std::string endpoint_ = "unix://" + dir_.file("cli.sock");
  ProcessStack server_;
  ProcessStack client_;
  ozn::rpc::StubFactory stubs_{client_.provider(), client_.dispatcher, client_.timers};
  std::unique_ptr<ozn::rpc::RpcCliService> cli_;
};

TEST_F(RpcCliServiceTest, ListsTheServingTransportsConnectionAndStream) {
  CliStub stub = Connect(server_.rpc().transport());

  const auto connections = Connections(stub);
  // The one connection is the client's, opened by Connect, and it carries this very request.
  ASSERT_EQ(connections.conn_info_size(), 1);
  const auto& conn = connections.conn_info(0);
  // The client announces no endpoint ids and serves nothing.
  EXPECT_EQ(conn.remote_endpoint_id_size(), 0);
  EXPECT_EQ(conn.remote_service_size(), 0);
  ASSERT_TRUE(conn.has_net_conn_info());
  EXPECT_FALSE(conn.net_conn_info().has_side());
  EXPECT_FALSE(conn.net_conn_info().has_peer_auth());

  // The stream the stub's own calls run on, seen from the serving side.
  const auto streams = Streams(stub);
  ASSERT_EQ(streams.stream_info_size(), 1);
  const auto& row = streams.stream_info(0);
  EXPECT_EQ(row.stream_side(), msg::RPC_STREAM_SIDE_SERVER);
  EXPECT_EQ(row.stream_state(), msg::RPC_STREAM_STATE_OPEN);
  EXPECT_EQ(row.service_name(), CliStub::kFullServiceName);
  // A stream row names its connection by id, which is how the two listings fit together.
  EXPECT_EQ(row.conn_id(), conn.id());
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(row.uuid().size(), 36u);
}

TEST_F(RpcCliServiceTest, TransportWithoutConnectionsGivesEmptyAnswers) {
  // The calls still travel over server_, which does have a connection; the answers are empty
  // because the service lists the transport of idle.
  ProcessStack idle;
  CliStub stub = Connect(idle.rpc().transport());
  EXPECT_EQ(Connections(stub).conn_info_size(), 0);
  EXPECT_EQ(Streams(stub).stream_info_size(), 0);
  // TearDown stops only the fixture's two stacks, so this one is stopped here.
  idle.Stop();
}

}  // namespace
