// Our side: a daemon's process provider serving the bench service, and
// clients that each own a provider (one connection each, as separate
// processes would) and keep one call in flight.
#include <atomic>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include "ozn_bench.rpc.pb.h"
#include "rpc/bench/bench_sides.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/endpoint.h"
#include "rpc/core/stub_factory.h"

namespace rpcbench {
namespace {

using Clock = std::chrono::steady_clock;
using talvor::ozn::rpcbench::Bench;
using talvor::ozn::rpcbench::BenchMsg;
typedef boost::intrusive_ptr<ozn::rpc::CallHandle<BenchMsg>> Handle;

class Service : public Bench::Service {
 public:
  // Last carries the reply and SUCCESS in one operation, so a unary call ends without a separate
  // Done.
  void Unary(ozn::rpc::CallContext*, const BenchMsg& request, const Handle& handle) override {
    handle->writer()->Last(request);
  }
  void Expand(ozn::rpc::CallContext*, const BenchMsg& request, const Handle& handle) override {
    // One message is filled once and written again on each pass. Just the payload is copied, so
    // the count field of the request does not travel back with the stream. A count of 3 gives
    // three Next calls and then Done; a count of 0 gives Done alone.
    BenchMsg msg;
    msg.set_payload(request.payload());
    for (int i = 0; i < request.count(); ++i) handle->writer()->Next(msg);
    handle->writer()->Done();
  }
};

ozn::AsioOznProvider::Options ProviderOptions() {
  ozn::AsioOznProvider::Options options;
  // A server here ends when its stdin ends and a Host when it is destroyed, so neither relies on
  // the provider reacting to signals.
  options.stop_on_signals = false;
  return options;
}

std::string Endpoint(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// A client process's provider, with its main loop on one thread.
class Host {
 public:
  Host() : provider_(ProviderOptions()) {
    // The loop needs its thread before a Client is built, because the Client constructor blocks
    // its own thread until the stub callback has run.
    provider_.RunAsync(1);
    stubs_ = std::make_unique<ozn::rpc::StubFactory>(provider_.rpc(), provider_.dispatcher(), provider_.timers());
  }
  ~Host() {
    // The factory was built from the provider's parts, so it goes before the provider stops.
    // Member order alone would release it after StopAndWait, which runs in this body.
    stubs_.reset();
    provider_.StopAndWait(false);
  }
  ozn::rpc::StubFactory& stubs() { return *stubs_; }

 private:
  ozn::AsioOznProvider provider_;
  std::unique_ptr<ozn::rpc::StubFactory> stubs_;
};

// One client: a stub on its host's provider, one call in flight.
class Client : public ozn::rpc::CallObserver<BenchMsg> {
 public:
  Client(const ClientParams& params, Host& host) : params_(params) {
    std::promise<bool> created;
    // The callback refers to the local promise and to this object. That holds because the
    // constructor waits for the future before it can return or throw. stub_ is written before
    // set_value, so it is visible here once get returns.
    host.stubs().create<Bench::Stub>("rpc-bench", Endpoint(params.port),
                                     [&](const boost::optional<Bench::Stub>& stub, ozn::rpc::StubCreationStatus) {
                                       if (stub) stub_ = *stub;
                                       created.set_value(bool(stub));
                                     });
    if (!created.get_future().get()) throw std::runtime_error("stub creation failed");
    request_.set_payload(std::string(params.payload, 'x'));
  }
  ~Client() override { stub_.reset(); }

  // Unary calls back to back until `end`; the next call starts from the
  // completion of the last, on the client's dispatcher thread.
  void StartUnary(Clock::time_point end) {
    end_ = end;
    Issue();
  }
  void StartStream() {
    // A set count also marks this client as streaming: CallStatus tests has_count to tell the end
    // of a stream from the end of a unary call.
    request_.set_count(params_.stream_count);
    start_ = Clock::now();
    stub_->Expand(request_, this);
  }
  // Waits for the loop's end.
  void Wait() {
    // A promise gives out its future once, so Wait may be called once per client. The counters,
    // latencies and error are written before set_value, so they can be read without a lock after
    // Wait.
    done_.get_future().get();
    if (failed_) throw std::runtime_error("call failed: " + error_);
  }
  long calls() const { return calls_; }
  long messages() const { return messages_; }
  std::vector<double>& latencies() { return latencies_; }
  double stream_seconds() const { return std::chrono::duration<double>(stream_end_ - start_).count(); }

  void Next(const BenchMsg&) override { ++messages_; }
  // Drives the unary loop: record the finished call, then either stop or issue the next one. The
  // paths that stop set done_ and return without issuing, so the promise is set once.
  void CallStatus(const ozn::rpc::Status& status) override {
    // The clock is read first, so the bookkeeping below is not part of the measured latency.
    const auto now = Clock::now();
    if (!status.ok()) {
      failed_ = true;
      error_ = status.message;
      done_.set_value();
      return;
    }
    if (request_.has_count()) {
      stream_end_ = now;
      done_.set_value();
      return;
    }
    ++calls_;
    if (params_.row == Row::kLatency) {
      latencies_.push_back(std::chrono::duration<double, std::micro>(now - start_).count());
    }
    // The deadline is checked after a call is counted, so a call sent just before end_ and
    // finished just after it still counts and is the last.
    if (now >= end_) {
      done_.set_value();
      return;
    }
    Issue();
  }

 private:
  void Issue() {
    start_ = Clock::now();
    stub_->Unary(request_, this);
  }

  ClientParams params_;
  boost::optional<Bench::Stub> stub_;
  BenchMsg request_;
  Clock::time_point end_, start_, stream_end_;
  long calls_ = 0;
  long messages_ = 0;
  std::vector<double> latencies_;
  bool failed_ = false;
  std::string error_;
  std::promise<void> done_;
};

}  // namespace

int ServeOzn(uint16_t port, int threads) {
  ozn::AsioOznProvider provider(ProviderOptions());
  Service service;
  // Registering before Listen means that no connection can arrive while the service is still
  // unknown.
  provider.rpc().registry().RegisterService(&service, 0);
  provider.rpc().transport().Listen(ozn::net::Endpoint(Endpoint(port)));
  provider.RunAsync(threads);
  // Measure waits for this word before it starts the client, so it must follow Listen; endl
  // flushes it through the pipe at once.
  std::cout << "ready" << std::endl;
  WaitForStdinEnd();
  provider.StopAndWait(false);
  provider.rpc().registry().UnregisterService(&service);
  return 0;
}

Measurement ClientOzn(const ClientParams& params) {
  Measurement result;
  // Hosts outlive their clients.
  std::vector<std::unique_ptr<Host>> hosts;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < params.clients; ++i) {
    // With 16 clients this makes 16 hosts, or a single one when the provider is shared; a client
    // takes the newest host in either case.
    if (hosts.empty() || !params.shared_provider) hosts.push_back(std::make_unique<Host>());
    clients.push_back(std::make_unique<Client>(params, *hosts.back()));
  }
  Window window(params.server_pid);
  if (params.row == Row::kStream) {
    window.Begin();
    clients[0]->StartStream();
    clients[0]->Wait();
    result.count = clients[0]->messages();
    window.End(result);
    if (clients[0]->messages() != params.stream_count) throw std::runtime_error("stream lost messages");
    result.per_second = clients[0]->messages() / clients[0]->stream_seconds();
    clients.clear();
    return result;
  }
  // The stubs were created over connected connections: set-up is not measured.
  window.Begin();
  const auto start = Clock::now();
  const auto end = start + params.duration;
  for (auto& client : clients) client->StartUnary(end);
  long total = 0;
  for (auto& client : clients) {
    client->Wait();
    total += client->calls();
    result.latencies_us.insert(result.latencies_us.end(), client->latencies().begin(), client->latencies().end());
  }
  // The divisor is the time that really passed until the last client ended, not params.duration:
  // 20000 calls in 1.002 s give about 19960 per second.
  result.per_second = total / std::chrono::duration<double>(Clock::now() - start).count();
  result.count = total;
  window.End(result);
  clients.clear();
  return result;
}

}  // namespace rpcbench
