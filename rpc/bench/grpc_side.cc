// gRPC's side: its synchronous server and blocking client stubs, one channel
// (and so one connection) per client thread.
#include <grpcpp/grpcpp.h>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "grpc_bench.grpc.pb.h"
#include "rpc/bench/bench_sides.h"

namespace rpcbench {
namespace {

using Clock = std::chrono::steady_clock;

// Holds no state, so gRPC may run its handlers on several threads at once without a lock.
class Service final : public grpcbench::Bench::Service {
  grpc::Status Unary(grpc::ServerContext*, const grpcbench::BenchMsg* request,
                     grpcbench::BenchMsg* response) override {
    *response = *request;
    return grpc::Status::OK;
  }
  grpc::Status Expand(grpc::ServerContext*, const grpcbench::BenchMsg* request,
                      grpc::ServerWriter<grpcbench::BenchMsg>* writer) override {
    grpcbench::BenchMsg msg;
    msg.set_payload(request->payload());
    for (int i = 0; i < request->count(); ++i) {
      // Write returns false once the stream is broken, for example after the client has gone. The
      // status is still OK then, so the client checks the number of messages itself.
      if (!writer->Write(msg)) break;
    }
    return grpc::Status::OK;
  }
};

std::unique_ptr<grpcbench::Bench::Stub> NewStub(uint16_t port) {
  grpc::ChannelArguments args;
  // Channels to one address would share one connection otherwise.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpcbench::Bench::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                             grpc::InsecureChannelCredentials(), args));
}

}  // namespace

bool HaveGrpc() { return true; }

int ServeGrpc(uint16_t port, int threads) {
  // Declared before the server so that it is destroyed after it; the builder keeps only a pointer.
  Service service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  // Sets the number of completion queues, not of threads: gRPC runs its own pollers on each queue.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, threads);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // Null when the server cannot start, for instance on a port already taken; "ready" is then not
  // printed.
  if (!server) return 1;
  std::cout << "ready" << std::endl;
  WaitForStdinEnd();
  // Waits for calls in progress to finish before it returns.
  server->Shutdown();
  return 0;
}

Measurement ClientGrpc(const ClientParams& params) {
  grpcbench::BenchMsg request;
  request.set_payload(std::string(params.payload, 'x'));
  // The stream row uses one stub and one call, whatever `params.clients` says.
  if (params.row == Row::kStream) {
    auto stub = NewStub(params.port);
    request.set_count(params.stream_count);
    grpc::ClientContext context;
    grpcbench::BenchMsg msg;
    Measurement result;
    Window window(params.server_pid);
    window.Begin();
    const auto start = Clock::now();
    auto reader = stub->Expand(&context, request);
    int got = 0;
    while (reader->Read(&msg)) ++got;
    // Finish is valid only after Read has returned false. The count is compared too, because a
    // stream cut short by the server's loop can still end with OK.
    if (!reader->Finish().ok() || got != params.stream_count) throw std::runtime_error("gRPC stream failed");
    // 200000 messages in half a second give 400000 per second. Computed before End, so reading the
    // counters does not add to the time.
    result.per_second = got / std::chrono::duration<double>(Clock::now() - start).count();
    result.count = got;
    window.End(result);
    return result;
  }
  std::vector<std::unique_ptr<grpcbench::Bench::Stub>> stubs;
  for (int i = 0; i < params.clients; ++i) stubs.push_back(NewStub(params.port));
  // Channels connect lazily, on their first call, so one untimed call per stub keeps the handshake
  // out of the measured latencies.
  for (auto& stub : stubs) {  // connect before the clock starts
    grpc::ClientContext context;
    grpcbench::BenchMsg reply;
    if (!stub->Unary(&context, request, &reply).ok()) throw std::runtime_error("gRPC call failed");
  }
  std::vector<grpcbench::BenchMsg> replies(params.clients);
  return BlockingClients(params, [&](int i) {
    // A ClientContext serves a single call and cannot be reused, so each call makes a new one; the
    // reply messages are reused, one per client thread.
    grpc::ClientContext context;
    if (!stubs[i]->Unary(&context, request, &replies[i]).ok()) throw std::runtime_error("gRPC call failed");
  });
}

}  // namespace rpcbench
