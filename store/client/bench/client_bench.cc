// Store client costs against an in-process store peer over TCP, each beside
// a peer of the same run that does the same RPC work through a bare stub:
//   - writes: single-object Modify calls merged by the client, objects per
//     second; peer: one client-streaming call carrying every request;
//   - monitor dispatch: updates handed to M modules; peer: the same stream
//     read by a bare observer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "rpc/core/stub_factory.h"
#include "store/client/tests/client_test_support.h"

namespace {

using namespace ozn::velkdb;
using namespace ozn::velkdb::testing;
using Clock = std::chrono::steady_clock;
using ozn::rpc::Status;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The benchmark's own spin, finer than a test's wait: what it times
// includes the pause.
void WaitUntil(const std::function<bool()>& ready) {
  while (!ready()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Receives the answers of both bare-stub runs. The atomics are written on the provider's threads
// and polled by the timing thread; status is stored before done, so whoever sees done as true may
// read status.
template <class M>
class Counter : public ozn::rpc::CallObserver<M> {
 public:
  void Next(const M& m) override {
    // For other message types this branch is discarded at compile time, so M needs no
    // object_size().
    if constexpr (std::is_same_v<M, pb::MonitorResponseMsg>) {
      updates += m.object_size();
    }
  }
  void CallStatus(const Status& s) override {
    status = s;
    done = true;
  }
  std::atomic<size_t> updates{0};
  std::atomic<bool> done{false};
  Status status;
};

// Turns the factory's callback into a blocking call. The callback writes to a local promise, so
// the function must not return before get() has its value. Both callers start the provider's
// threads beforehand.
pb::VelkDb::Stub BareStub(ozn::AsioOznProvider& provider, const std::string& endpoint) {
  ozn::rpc::StubFactory factory(provider.rpc(), provider.dispatcher(), provider.timers());
  std::promise<boost::optional<pb::VelkDb::Stub>> created;
  factory.create<pb::VelkDb::Stub>("bench", endpoint,
                                   [&](const boost::optional<pb::VelkDb::Stub>& stub, ozn::rpc::StubCreationStatus) {
                                     created.set_value(stub);
                                   });
  auto stub = created.get_future().get();
  if (!stub) throw std::runtime_error("no stub");
  return *stub;
}

void Writes(size_t objects) {
  FakeStore store;
  // Otherwise the store would copy all requests of both runs into modify_calls, inside the timed
  // section. The counter modify_call_count goes on regardless.
  store.record_modify = false;
  ozn::AsioOznProvider provider(NoSignals());
  provider.RunAsync(2);
  const pb::ModifyRequestMsg request = PutRequest(pb::PROFILE, std::string(64, 'x'));

  // Peer: every request on one stream through a bare stub.
  double peer;
  {
    auto stub = BareStub(provider, store.endpoint());
    Counter<pb::ModifyResponseMsg> observer;
    auto start = Clock::now();
    auto handle = stub.Modify(&observer);
    for (size_t i = 0; i < objects; ++i) handle->writer()->Next(request);
    // The fake store answers a Modify call only after the client's side has ended, so without
    // Done() the wait below would never finish.
    handle->writer()->Done();
    // The observer lives on the stack; waiting for its final status also keeps it alive until the
    // call is over.
    WaitUntil([&] { return observer.done.load(); });
    peer = Seconds(Clock::now() - start);
  }
  // The client: one Modify call per object, merged by the client.
  double client_time;
  // The peer's own call is already counted here and is subtracted below.
  size_t calls_before = store.Read<size_t>([](const FakeStore& s) { return s.modify_call_count; });
  {
    // The three flags turn off the default monitor session, sessions as such and the schema
    // version check, which leaves only writes to time.
    auto client = std::make_shared<VelkDbClient>("bench", ozn::net::Endpoint(store.endpoint()), provider, nullptr,
                                                 false, false, false);
    client->Start();
    std::atomic<size_t> done{0};
    auto start = Clock::now();
    for (size_t i = 0; i < objects; ++i) client->Modify({request}, [&] { ++done; });
    // Each callback refers to the local counter, so the block may end only after all of them have
    // run.
    WaitUntil([&] { return done.load() == objects; });
    client_time = Seconds(Clock::now() - start);
  }
  size_t calls = store.Read<size_t>([](const FakeStore& s) { return s.modify_call_count; }) - calls_before;
  provider.StopAndWait();
  std::printf("writes: %zu single-object Modify calls\n", objects);
  std::printf("  bare stub, one stream (peer): %10.0f objects/s\n", objects / peer);
  // The ratio compares rates: a peer time of 1 s against a client time of 2 s prints 0.50, half
  // the peer's objects per second.
  std::printf("  store client, merged:         %10.0f objects/s in %zu calls (%.2f of the peer)\n",
              objects / client_time, calls, peer / client_time);
}

void Dispatch(size_t messages, size_t per_message) {
  const size_t updates = messages * per_message;
  // Every message closes its transaction, so the number of messages is also the number of
  // transaction ends counted below.
  pb::MonitorResponseMsg message = Updates(std::vector<pb::ObjectType>(per_message, pb::PROFILE), true);
  std::printf("monitor dispatch: %zu updates in %zu transactions\n", updates, messages);
  double peer = 0;
  {
    FakeStore store;
    ozn::AsioOznProvider provider(NoSignals());
    provider.RunAsync(2);
    auto stub = BareStub(provider, store.endpoint());
    auto* observer = new Counter<pb::MonitorResponseMsg>;
    pb::MonitorRequestMsg request;
    request.set_monitor_request_id("bench");
    auto handle = stub.Monitor(request, observer);
    // Push(0, ...) returns false and sends nothing until the store has recorded the stream, and
    // the update count would then never be reached.
    store.WaitFor([](const FakeStore& s) { return s.monitors.size() == 1; });
    auto start = Clock::now();
    for (size_t i = 0; i < messages; ++i) store.Push(0, message);
    WaitUntil([&] { return observer->updates.load() == updates; });
    peer = Seconds(Clock::now() - start);
    handle->Cancel();
    WaitUntil([&] { return observer->done.load(); });
    provider.StopAndWait();
    // Freed only after the call has ended and the provider's threads have stopped, so nothing can
    // still call into it.
    delete observer;
  }
  std::printf("  bare observer (peer):  %8.1f ns/update\n", peer * 1e9 / updates);
  for (size_t modules : {1, 8}) {
    // A new store for each round makes that round's stream monitor 0 again.
    FakeStore store;
    ozn::AsioOznProvider provider(NoSignals());
    provider.RunAsync(2);
    auto client = std::make_shared<VelkDbClient>("bench", ozn::net::Endpoint(store.endpoint()), provider, nullptr,
                                                 true, true, false);
    std::atomic<size_t> seen{0}, ends{0};
    for (uint32_t m = 0; m < modules; ++m) {
      // Callbacks and statements are in place before Start(), so the first monitor request already
      // carries them and no pushed update precedes them.
      client->RegisterMonitorCallback(m, [&](const MonitorUpdateMsg&) { ++seen; }, [&] { ++ends; }, 1);
      client->ConfigureMonitor({Statement(pb::PROFILE)}, {}, m, 1);
    }
    client->Start();
    store.WaitFor([](const FakeStore& s) { return s.monitors.size() == 1; });
    auto start = Clock::now();
    for (size_t i = 0; i < messages; ++i) store.Push(0, message);
    // Every module sees the end of every transaction: 2000 messages and 8 modules make 16000 ends.
    WaitUntil([&] { return ends.load() == messages * modules; });
    double t = Seconds(Clock::now() - start);
    // The callbacks refer to counters declared after the client, which would be destroyed before
    // it; the client is therefore released here, while the provider still runs.
    client.reset();
    provider.StopAndWait();
    // For 100000 updates in 0.1 s this prints 1000 ns per update, and with 8 modules 125 ns per
    // update and module.
    std::printf("  store client, %zu module(s): %8.1f ns/update, %6.1f ns/update/module (%.2f of the peer)\n",
                modules, t * 1e9 / updates, t * 1e9 / (updates * modules), peer / t);
  }
}

}  // namespace

int main() {
  // Line buffering shows each result as it is ready, even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Writes(200000);
  Dispatch(2000, 50);
  return 0;
}
