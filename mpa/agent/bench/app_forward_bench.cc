// 1 KiB payloads from applications on the message-bus client library
// through the agent's local side (listener, client, forwarder) to the
// forwarder's output, for 1 and 32 applications at once. The bare peer is
// the same number of loopback sockets writing frames of about the same size
// to one thread that reads them with poll: what any local side must do at
// least.
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/testing/ports.h"
#include "mpa/agent/app_endpoint.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/tests/app_engine.h"
#include "mpa/busclient/bench/echo_server.h"
#include "mpa/busclient/bench/library_session.h"
#include "mpa/busclient/legacy_bson.h"

namespace {

constexpr int kMessagesPerApp = 2000;

class CountingPeer : public OznMpa::MpSender {
 public:
  bool SendAppRegistration(const std::shared_ptr<OznMpa::AppMessage>&) override {
    registrations.fetch_add(1);
    registrations.notify_one();
    return true;
  }
  bool SendToManager(const std::shared_ptr<OznMpa::AppMessage>&) override {
    if (forwarded.fetch_add(1) + 1 >= target.load()) forwarded.notify_one();
    return true;
  }
  bool SendAppInitConfigAck(const std::string&, const std::string&, const std::string&,
                            const std::string&, const std::string&, bool,
                            const std::string&) override {
    return true;
  }
  std::atomic<int> registrations{0};
  std::atomic<int64_t> forwarded{0};
  std::atomic<int64_t> target{0};
};

void Ignore(rmqClientMessage* message) { std::free(message->recvBuffer); }

// Each application under a name of its own: the agent keeps one connection
// per name.
int OpenApp(const std::string& name, uint16_t port) {
  for (;;) {
    const int cookie =
        rmqClient_InitNETClientWithDest("bench", name.c_str(), 1, Ignore, nullptr, port);
    if (cookie >= 0) return cookie;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BM_AgentLocalSide(benchmark::State& state) {
  const int apps = static_cast<int>(state.range(0));
  auto engine = OznMpa::testing::ReadyEngine(nullptr);
  auto peer = std::make_shared<CountingPeer>();
  const uint16_t port = ozn::testing::FreeTcpPort();
  OznMpa::AppEndpoint endpoint({}, engine, peer, std::to_string(port), 1);
  if (!endpoint.Start()) {
    state.SkipWithError("local side did not start");
    return;
  }
  {
    OznMpa::bench::LoopThread loop;
    std::vector<rmqClientMessage> messages;
    OznMpa::bson headers;
    OznMpa::bson_init(&headers);
    OznMpa::bson_append_string_n(&headers, "amqp_correlationId", "", 0);
    OznMpa::bson_finish(&headers);
    for (int i = 0; i < apps; ++i) {
      messages.push_back(OznMpa::bench::PayloadMessage(OpenApp("bench-" + std::to_string(i), port)));
      messages.back().amqpHeaders = &headers;
    }
    for (int seen; (seen = peer->registrations.load()) < apps;) peer->registrations.wait(seen);
    std::atomic<int> failures{0};
    for (auto _ : state) {
      peer->target = peer->forwarded.load() + int64_t{apps} * kMessagesPerApp;
      std::vector<std::thread> senders;
      for (rmqClientMessage& message : messages) {
        senders.emplace_back([&message, &failures] {
          for (int n = 0; n < kMessagesPerApp; ++n) {
            if (rmqClient_SendToMp(&message, nullptr) != 0) failures.fetch_add(1);
          }
        });
      }
      for (std::thread& sender : senders) sender.join();
      // A refused send would leave the count short for good.
      if (failures.load() > 0) {
        state.SkipWithError("an application's send failed");
        break;
      }
      for (int64_t got; (got = peer->forwarded.load()) < peer->target.load();) {
        peer->forwarded.wait(got);
      }
    }
    OznMpa::bson_destroy(&headers);
  }
  state.SetItemsProcessed(state.iterations() * apps * kMessagesPerApp);
  endpoint.Stop(10);
}
BENCHMARK(BM_AgentLocalSide)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bare peer's reader: whole frames off every socket until all arrived.
void ReadFrames(std::vector<pollfd>& sockets, int64_t frames) {
  std::vector<uint8_t> buffer(64 * 1024);
  int64_t bytes = 0;
  const int64_t total = frames * static_cast<int64_t>(OznMpa::bench::kBareFrameSize);
  while (bytes < total) {
    ::poll(sockets.data(), sockets.size(), -1);
    for (pollfd& entry : sockets) {
      if ((entry.revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(entry.fd, buffer.data(), buffer.size());
      if (n > 0) bytes += n;
    }
  }
}

void BM_BareLoopbackReader(benchmark::State& state) {
  const int apps = static_cast<int>(state.range(0));
  const uint16_t port = ozn::testing::FreeTcpPort();
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server, 128) != 0) {
    state.SkipWithError("no listening socket");
    return;
  }
  std::vector<int> writers;
  std::vector<pollfd> readers;
  for (int i = 0; i < apps; ++i) {
    writers.push_back(OznMpa::bench::ConnectLoopback(port));
    readers.push_back(pollfd{::accept(server, nullptr, nullptr), POLLIN, 0});
  }
  const std::vector<uint8_t> frame(OznMpa::bench::kBareFrameSize, 'f');
  for (auto _ : state) {
    std::vector<std::thread> senders;
    for (int fd : writers) {
      senders.emplace_back([fd, &frame] {
        for (int n = 0; n < kMessagesPerApp; ++n) {
          for (size_t at = 0; at < frame.size();) {
            const ssize_t sent = ::write(fd, frame.data() + at, frame.size() - at);
            if (sent > 0) at += static_cast<size_t>(sent);
          }
        }
      });
    }
    ReadFrames(readers, int64_t{apps} * kMessagesPerApp);
    for (std::thread& sender : senders) sender.join();
  }
  state.SetItemsProcessed(state.iterations() * apps * kMessagesPerApp);
  for (int fd : writers) ::close(fd);
  for (const pollfd& entry : readers) ::close(entry.fd);
  ::close(server);
}
BENCHMARK(BM_BareLoopbackReader)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
