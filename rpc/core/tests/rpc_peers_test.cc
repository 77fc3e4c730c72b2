// Calls between two RPC providers over real connections: TCP on
// 127.0.0.1, Unix sockets and TLS with certificates made for the test.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/core/dispatcher.h"
#include "common/core/timer.h"
#include "common/metrics/registry.h"
#include "common/testing/files.h"
#include "common/testing/hex.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "rpc/core/channel.h"
#include "rpc/core/channel_scheduler.h"
#include "rpc/core/library_log_level.h"
#include "rpc/core/peer_bytes.h"
#include "rpc/core/provider.h"
#include "rpc/core/rpc_cli.h"
#include "rpc/core/service.h"
#include "rpc/core/stream_forwarder.h"
#include "rpc/core/tests/raw_peer.h"
#include "rpc/net/certificate.h"
#include "rpc/net/crypto.h"
#include "rpc/net/net_provider.h"
#include "rpc/net/tests/tls_test_util.h"
#include "rpc/net/tls_security.h"
#include "talvor/ozn/rpc/ozn_rpc.pb.h"

namespace ozn::rpc {
namespace {

using namespace std::chrono_literals;
using Msg = talvor::ozn::rpc::HeaderMsg;
typedef boost::system::error_code error_code;

const char* const kService = "test.Peers";

Msg Parse(const array_view<unsigned char>& payload) {
  Msg m;
  m.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
  return m;
}

// Waits for a value set from another thread.
template <typename T>
class Latch {
 public:
  void Set(const T& v) {
    std::lock_guard<std::mutex> lock(m_);
    if (value_) return;
    value_ = v;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds d = 10s) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, d, [this] { return value_.has_value(); });
  }
  T Get() {
    std::lock_guard<std::mutex> lock(m_);
    return *value_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// ---- the service ------------------------------------------------------------------

struct ServerSide {
  std::atomic<int> consumed{0};
  // What the client-streaming handler took, in order: key and value size.
  std::mutex taken_mutex;
  std::vector<std::pair<std::string, size_t>> taken;
  // The values of the streamed messages, in the order they were taken.
  std::mutex values_mutex;
  std::vector<std::string> values;
  // While set, the first streamed message holds the server's channel work.
  std::atomic<bool> hold{false};
  Latch<bool> release;
  Latch<Status> final_status;
  Latch<ServerContext> context;
  // How the calls that answered "big" ended, in the order they did.
  std::mutex big_mutex;
  std::vector<Status> big_ends;
};

// The answer to a "big" request: a quarter of a mebibyte.
constexpr size_t kBigAnswer = 256 << 10;

// Unary: answers as the request's key says.
class UnaryHandler : public MethodHandler {
 public:
  explicit UnaryHandler(ServerSide& side) : side_(side) {}
  Status RunHandler(const Parameters& p) override {
    side_.context.Set(p.context);
    const Msg req = Parse(p.payload);
    Msg reply;
    reply.set_key(req.key());
    reply.set_value(req.value() + "!");
    if (req.key() == "echo") p.call->Complete(&reply, AppStatus::SUCCESS);
    if (req.key() == "fail") p.call->Complete(&reply, AppStatus::INVALID_ARGUMENT("bad key"));
    if (req.key() == "send") p.call->Send(&reply);
    if (req.key() == "timeout") p.call->Done(Status(Status::TIMEOUT));
    if (req.key() == "big") {
      ServerSide* side = &side_;
      p.call->SetStatusCallback([side](const Status& s) {
        std::lock_guard<std::mutex> lock(side->big_mutex);
        side->big_ends.push_back(s);
      });
      reply.set_value(std::string(kBigAnswer, 'b'));
      p.call->Complete(&reply, AppStatus::SUCCESS);
    }
    return Status(Status::SUCCESS);
  }
  Status RunObserverNext(const array_view<unsigned char>&) override { return Status(Status::INTERNAL); }
  Status RunObserverRemoteStatus(const Status&) override { return Status(Status::INTERNAL); }
  Status RunObserverCallStatus(const Status&) override { return Status(Status::INTERNAL); }

 private:
  ServerSide& side_;
};

// Client streaming: counts what arrives, answers with the count when the
// client ends its side.
class CollectHandler : public MethodHandler {
 public:
  explicit CollectHandler(ServerSide& side) : side_(side) {}
  Status RunHandler(const Parameters& p) override {
    call_ = p.call;
    return Status(Status::SUCCESS);
  }
  Status RunObserverNext(const array_view<unsigned char>& payload) override {
    if (side_.hold.exchange(false)) side_.release.Wait(30s);
    const Msg m = Parse(payload);
    {
      std::lock_guard<std::mutex> lock(side_.values_mutex);
      side_.values.push_back(m.value());
    }
    bytes_ += payload.size();
    {
      std::lock_guard<std::mutex> lock(side_.taken_mutex);
      side_.taken.emplace_back(m.key(), m.value().size());
    }
    ++side_.consumed;
    return Status(Status::SUCCESS);
  }
  Status RunObserverRemoteStatus(const Status&) override {
    Msg reply;
    reply.set_key("bytes");
    reply.set_value(std::to_string(bytes_));
    call_->Complete(&reply, AppStatus::SUCCESS);
    return Status(Status::SUCCESS);
  }
  Status RunObserverCallStatus(const Status& s) override {
    side_.final_status.Set(s);
    call_.reset();
    return Status(Status::SUCCESS);
  }

 private:
  ServerSide& side_;
  boost::intrusive_ptr<RpcCall> call_;
  size_t bytes_ = 0;
};

// Server streaming: one message now, then nothing until the call ends;
// asked "paced", two messages, and it ends the call itself once they have
// gone.
class WatchHandler : public UnaryHandler {
 public:
  explicit WatchHandler(ServerSide& side) : UnaryHandler(side), side_(side) {}
  Status RunHandler(const Parameters& p) override {
    ServerSide* side = &side_;
    p.call->SetStatusCallback([side](const Status& s) { side->final_status.Set(s); });
    Msg first;
    first.set_key("tick");
    p.call->Send(&first);
    if (Parse(p.payload).key() == "paced") {
      p.call->Send(&first);
      boost::intrusive_ptr<RpcCall> call = p.call;
      p.call->WhenSendable(0, [call] {
        Msg last;
        last.set_key("sent");
        call->Complete(&last, AppStatus::SUCCESS);
      });
    }
    return Status(Status::SUCCESS);
  }

 private:
  ServerSide& side_;
};

template <typename H>
class Method : public RpcServiceMethod {
 public:
  Method(const char* name, const char* path, RpcMethodType type, ServerSide& side)
      : RpcServiceMethod("test", "Peers", kService, name, path, type), side_(side), shared_(side) {}
  MethodHandler* handler() override {
    if (type == RpcMethodType::RMT_SIMPLE || type == RpcMethodType::RMT_SERVER_STREAMING) return &shared_;
    return new H(side_);
  }

 private:
  ServerSide& side_;
  H shared_;
};

class PeersService : public ServiceBase {
 public:
  explicit PeersService(ServerSide& side) : record_(kService) {
    record_.methods.push_back(new Method<UnaryHandler>("Unary", "test.Peers/Unary", RpcMethodType::RMT_SIMPLE, side));
    record_.methods.push_back(
        new Method<CollectHandler>("Collect", "test.Peers/Collect", RpcMethodType::RMT_CLIENT_STREAMING, side));
    record_.methods.push_back(
        new Method<WatchHandler>("Watch", "test.Peers/Watch", RpcMethodType::RMT_SERVER_STREAMING, side));
  }
  RpcService& service() override { return record_; }

 private:
  RpcService record_;
};

// A client-streaming service whose calls reach into the service object
// itself, as a generated binding's do: every message counts in it, and a
// message may hold the call until released.
class TallyService : public ServiceBase {
 public:
  static constexpr const char* kName = "test.Tally";

  class Handler : public MethodHandler {
   public:
    explicit Handler(TallyService* service) : service_(service) {}
    Status RunHandler(const Parameters&) override { return Status(Status::SUCCESS); }
    Status RunObserverNext(const array_view<unsigned char>& payload) override {
      ++service_->messages;
      if (Parse(payload).key() == "hold") {
        service_->holding.Set(true);
        service_->release.Wait(30s);
      }
      return Status(Status::SUCCESS);
    }
    Status RunObserverRemoteStatus(const Status&) override { return Status(Status::SUCCESS); }
    Status RunObserverCallStatus(const Status& s) override {
      service_->ended.Set(s);
      return Status(Status::SUCCESS);
    }

   private:
    TallyService* const service_;
  };

  class Count : public RpcServiceMethod {
   public:
    explicit Count(TallyService* service)
        : RpcServiceMethod("test", "Tally", kName, "Count", "test.Tally/Count", RpcMethodType::RMT_CLIENT_STREAMING),
          service_(service) {}
    MethodHandler* handler() override { return new Handler(service_); }

   private:
    TallyService* const service_;
  };

  TallyService() : record_(kName) { record_.methods.push_back(new Count(this)); }
  RpcService& service() override { return record_; }

  std::atomic<int> messages{0};
  Latch<bool> holding;
  Latch<bool> release;
  Latch<Status> ended;

 private:
  RpcService record_;
};

const RpcMethod kCount("test", "Tally", TallyService::kName, "Count", "test.Tally/Count",
                       RpcMethodType::RMT_CLIENT_STREAMING, CallSide::CLIENT);

const RpcMethod kUnary("test", "Peers", kService, "Unary", "test.Peers/Unary", RpcMethodType::RMT_SIMPLE,
                       CallSide::CLIENT);
const RpcMethod kCollect("test", "Peers", kService, "Collect", "test.Peers/Collect",
                         RpcMethodType::RMT_CLIENT_STREAMING, CallSide::CLIENT);
const RpcMethod kWatch("test", "Peers", kService, "Watch", "test.Peers/Watch", RpcMethodType::RMT_SERVER_STREAMING,
                       CallSide::CLIENT);

// ---- the client's consumer -------------------------------------------------------------

class Recorder : public MessageConsumer {
 public:
  Status Prepare(const BaseContext&) override { return Status(Status::SUCCESS); }
  Status Next(const array_view<unsigned char>& payload) override {
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(Parse(payload));
    first_message.Set(true);
    return Status(Status::SUCCESS);
  }
  Status RemoteStatus(const Status& s) override {
    remote.Set(s);
    return Status(Status::SUCCESS);
  }
  Status CallStatus(const Status& s) override {
    final_status.Set(s);
    return Status(Status::SUCCESS);
  }

  std::mutex mutex;
  std::vector<Msg> received;
  Latch<bool> first_message;
  Latch<Status> remote;
  Latch<Status> final_status;
};

// ---- two processes' worth of RPC in one ------------------------------------------------

enum class Kind { TCP, UNIX, TLS };

class RpcPeers : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    dispatcher_ = std::make_unique<AsioDispatcher>();
    timers_ = std::make_unique<AsioTimerFactory>(dispatcher_->service());
    net_ = std::make_unique<net::AsioOznNetProvider>(*dispatcher_, *dispatcher_, *timers_, metrics_);
    const std::string no_switch = dir_.file("no-such-switch");
    server_ = std::make_unique<AsioOznRpcProvider>(*dispatcher_, *dispatcher_, *timers_, metrics_,
                                                   net_->transport(), no_switch);
    client_ = std::make_unique<AsioOznRpcProvider>(*dispatcher_, *dispatcher_, *timers_, metrics_,
                                                   net_->transport(), no_switch);
    service_ = std::make_unique<PeersService>(side_);
    server_->registry().RegisterService(service_.get(), 1u << 20);
    dispatcher_->RunAsync(4);
    switch (GetParam()) {
      case Kind::TCP: endpoint_ = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort()); break;
      case Kind::UNIX: endpoint_ = "unix://" + dir_.file("peers.sock"); break;
      case Kind::TLS: SetUpTls(); break;
    }
  }

  void SetUpTls() {
    net::testing::CertFactory factory(cert_dir_);
    const auto ca = factory.MakeCa("ca");
    const auto server_cert = factory.Make("server", &ca, -60, 3600);
    const auto client_cert = factory.Make("client", &ca, -60, 3600);
    auto context = [&](const net::testing::TestCert& own) {
      return net::NetSecurityContext::Builder(boost::asio::ssl::context::tlsv12,
                                              crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                              crypto::tls::APPROVED_TLS_CURVES)
          .TrustStore_AddCertificate(net::X509Certificate::FromPemData(ca.cert_pem))
          .UseCertificate(net::X509Certificate::FromPemData(own.cert_pem))
          .UsePrivateKey(net::RSAPrivateKey::FromPemData(own.key_pem))
          .release();
    };
    net_->security_manager().reset_server_context("srv", context(server_cert));
    net_->security_manager().default_client_context(context(client_cert));
    client_digest_ = net::X509Certificate::FromPemData(client_cert.cert_pem)->SHA256Digest();
    endpoint_ = "ssl://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
    listen_options_.sctx_id = "srv";
  }

  void TearDown() override {
    client_->Shutdown();
    server_->Shutdown();
    net_->Shutdown();
    // Not forced: what the shut-downs posted runs before the threads end.
    dispatcher_->StopAndWait(false);
    client_.reset();
    server_.reset();
    net_.reset();
    timers_.reset();
    dispatcher_.reset();
  }

  void Listen(const RpcConnectionOptions& options = RpcConnectionOptions()) {
    server_->transport().Listen(net::Endpoint(endpoint_), listen_options_, options);
  }

  boost::shared_ptr<RpcConnection> Connect(const net::ConnectionOptions& options = net::ConnectionOptions(),
                                           const RpcConnectionOptions& rpc_options = RpcConnectionOptions()) {
    Latch<std::pair<error_code, boost::shared_ptr<RpcConnection>>> done;
    client_->transport().GetConnection(
        net::Endpoint(endpoint_),
        [&done](const error_code& ec, const boost::shared_ptr<RpcConnection>& c) { done.Set({ec, c}); }, options,
        rpc_options);
    EXPECT_TRUE(done.Wait());
    EXPECT_FALSE(done.Get().first) << done.Get().first.message();
    return done.Get().second;
  }

  // Opens a stream; returns the channel and the open's error code.
  std::pair<boost::shared_ptr<Channel>, error_code> Open(const boost::shared_ptr<RpcConnection>& c,
                                                         const std::string& service = kService,
                                                         uint64_t window = 1u << 20) {
    boost::shared_ptr<Channel> channel =
        client_->channel_factory().NewClientChannel(endpoint_, service, c, window, ChannelPriority::NORMAL);
    Latch<error_code> opened;
    channel->Open([&opened](const error_code& ec, const boost::shared_ptr<Channel>&) { opened.Set(ec); });
    EXPECT_TRUE(opened.Wait());
    return {channel, opened.Get()};
  }

  boost::shared_ptr<Channel> OpenOk(const boost::shared_ptr<RpcConnection>& c) {
    auto [channel, ec] = Open(c);
    EXPECT_FALSE(ec) << ec.message();
    return channel;
  }

  // A client stream to the collecting method whose server holds the first
  // message it takes until ReleaseAndEnd.
  struct HeldStream {
    boost::shared_ptr<Channel> channel;
    boost::intrusive_ptr<RpcCall> call;
    boost::shared_ptr<Recorder> recorder;
  };
  HeldStream OpenHeldStream() {
    HeldStream s;
    s.channel = OpenOk(Connect());
    s.call = s.channel->NewCall(kCollect);
    s.recorder = boost::make_shared<Recorder>();
    s.call->Start(ClientContext(), s.recorder);
    side_.hold = true;
    return s;
  }
  // The stream's final status, once the server goes on and the client has
  // ended its side.
  Status ReleaseAndEnd(HeldStream& s, std::chrono::seconds limit) {
    side_.release.Set(true);
    s.call->Done(AppStatus::SUCCESS);
    EXPECT_TRUE(s.recorder->final_status.Wait(limit));
    return s.recorder->final_status.Get();
  }

  // Bytes read on every byte-stream connection.
  double BytesRead() {
    return metrics::Metric<net::NetRateCounter>(metrics_.key("/ozn/net/connection/data/rx/bytes"))
        ->current_data()
        .value_sum.sum;
  }

  // Messages read on every connection of both providers.
  uint64_t FramesRead() {
    return metrics::Metric<net::NetFreqCounter>(metrics_.key("/ozn/rpc/connection/data/rx/messages"))
        ->current_data()
        .value_num.num;
  }

  ozn::testing::TempDir dir_{"rpc-peers"};
  net::testing::TempDir cert_dir_;
  metrics::MetricRegistry metrics_;
  std::unique_ptr<AsioDispatcher> dispatcher_;
  std::unique_ptr<AsioTimerFactory> timers_;
  std::unique_ptr<net::AsioOznNetProvider> net_;
  std::unique_ptr<AsioOznRpcProvider> server_;
  std::unique_ptr<AsioOznRpcProvider> client_;
  ServerSide side_;
  std::unique_ptr<PeersService> service_;
  std::string endpoint_;
  net::ConnectionOptions listen_options_;
  boost::optional<crypto::Sha256Digest> client_digest_;
};

Msg Request(const std::string& key, const std::string& value = "v") {
  Msg m;
  m.set_key(key);
  m.set_value(value);
  return m;
}

TEST_P(RpcPeers, UnaryOutcomes) {
  Listen();
  auto connection = Connect();
  ASSERT_TRUE(connection);
  auto channel = OpenOk(connection);
  ASSERT_TRUE(channel);
  struct Case {
    const char* key;
    int32_t code;
    const char* text;
    bool payload;
  } cases[] = {
      {"echo", Status::SUCCESS, "", true},
      // The server's own text reaches the caller with the code.
      {"fail", Status::INVALID_ARGUMENT, "bad key", false},
      // A unary server must answer with a status: the client hears INTERNAL.
      {"send", Status::INTERNAL, "", false},
      // Local-only codes cannot travel.
      {"timeout", Status::INTERNAL, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto call = channel->NewCall(kUnary);
    auto recorder = boost::make_shared<Recorder>();
    ClientContext ctx;
    ctx.client_id = "peer-test";
    ctx.Add("trace", c.key);
    call->Start(ctx, recorder);
    const Msg req = Request(c.key);
    call->Send(&req);
    ASSERT_TRUE(recorder->final_status.Wait());
    EXPECT_EQ(recorder->final_status.Get().code, c.code) << recorder->final_status.Get().ToString();
    EXPECT_EQ(recorder->final_status.Get().message, c.text);
    EXPECT_EQ(call->status().code, c.code);
    std::lock_guard<std::mutex> lock(recorder->mutex);
    ASSERT_EQ(recorder->received.size(), c.payload ? 1u : 0u);
    if (c.payload) {
      EXPECT_EQ(recorder->received[0].value(), "v!");
    }
  }
  ASSERT_TRUE(side_.context.Wait());
  const ServerContext seen = side_.context.Get();
  EXPECT_EQ(seen.client_id, "peer-test");
  EXPECT_EQ(seen.headers.at("trace"), "echo");
  EXPECT_FALSE(seen.remote_endpoint.to_string().empty());
  if (GetParam() == Kind::TLS) {
    ASSERT_TRUE(seen.peer_authentication.certificate_sha256_digest().has_value());
    EXPECT_TRUE(*seen.peer_authentication.certificate_sha256_digest() == *client_digest_);
  }
}

TEST_P(RpcPeers, SecondRequestOnAUnaryCallFailsIt) {
  Listen();
  auto channel = OpenOk(Connect());
  auto call = channel->NewCall(kUnary);
  auto recorder = boost::make_shared<Recorder>();
  call->Start(ClientContext(), recorder);
  // The server never answers, so the second request always meets the
  // call with its single request sent.
  const Msg req = Request("silent");
  call->Send(&req);
  call->Send(&req);
  ASSERT_TRUE(recorder->final_status.Wait());
  EXPECT_EQ(recorder->final_status.Get().code, Status::INTERNAL);
}

// A client stream far larger than the connection window, sent one message
// at a time as the server takes them: the receiver must move the window on
// although its call answers only at the end.
TEST_P(RpcPeers, ClientStreamPastTheConnectionWindow) {
  listen_options_.window = 4096;
  Listen();
  net::ConnectionOptions small;
  small.window = 4096;
  auto connection = Connect(small);
  auto channel = OpenOk(connection);
  auto call = channel->NewCall(kCollect);
  auto recorder = boost::make_shared<Recorder>();
  call->Start(ClientContext(), recorder);
  const Msg chunk = Request("chunk", std::string(1000, 'x'));
  const int kMessages = 40;
  // Sends are not held back by the window: the sender waits until the
  // window has room, as a sender that must not be refused would.
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(ozn::testing::Eventually([&] { return connection->IsMessageFitRemoteWindow(chunk.ByteSizeLong()); }))
        << "window closed at message " << i;
    call->Send(&chunk);
    ozn::testing::Eventually([&] { return side_.consumed >= i + 1; });
    // A connection dropped under the stream shows here as well as a stall.
    ASSERT_EQ(side_.consumed, i + 1) << "stalled at message " << i << " on " << connection->ToString();
  }
  call->Done(AppStatus::SUCCESS);
  ASSERT_TRUE(recorder->final_status.Wait());
  EXPECT_EQ(recorder->final_status.Get().code, Status::SUCCESS) << recorder->final_status.Get().ToString();
  std::lock_guard<std::mutex> lock(recorder->mutex);
  ASSERT_EQ(recorder->received.size(), 1u);
  EXPECT_EQ(recorder->received[0].value(), std::to_string(kMessages * chunk.ByteSizeLong()));
  ASSERT_TRUE(side_.final_status.Wait());
  EXPECT_EQ(side_.final_status.Get().code, Status::SUCCESS);
}

// With the server's channel work held, received messages pile up until the
// connection stops reading; once the work goes on, reading resumes and
// every message arrives.
TEST_P(RpcPeers, ReadingPausesAndResumesUnderABacklog) {
  Listen();
  HeldStream stream = OpenHeldStream();
  const Msg chunk = Request("c");
  const int kMessages = 2600;
  for (int i = 0; i < kMessages; ++i) stream.call->Send(&chunk);
  // The backlog reaches the limit at which the server stops reading.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return FramesRead() >= RpcConnection::kSuspendReadAt; }));
  EXPECT_LT(side_.consumed, 1);
  EXPECT_EQ(ReleaseAndEnd(stream, 30s).code, Status::SUCCESS);
  EXPECT_EQ(side_.consumed, kMessages);
}

// While the receiver holds its work the socket fills, so the sender queues
// and writes small frames gathered and large ones alone: every message
// still arrives once, whole, in the order sent.
TEST_P(RpcPeers, QueuedFramesArriveWholeAndInOrder) {
  Listen();
  HeldStream stream = OpenHeldStream();
  // Under the stream's window (1 MiB), so no send is refused.
  const int kMessages = 2000;
  auto size_of = [](int i) -> size_t { return i % 97 == 0 ? 20000 : 30 + i % 50; };
  for (int i = 0; i < kMessages; ++i) {
    const Msg m = Request(std::to_string(i), std::string(size_of(i), static_cast<char>('a' + i % 26)));
    stream.call->Send(&m);
  }
  EXPECT_TRUE(ozn::testing::Eventually([&] { return FramesRead() >= RpcConnection::kSuspendReadAt; }));
  const Status ended = ReleaseAndEnd(stream, 60s);
  EXPECT_EQ(ended.code, Status::SUCCESS) << ended.ToString();
  std::lock_guard<std::mutex> lock(side_.taken_mutex);
  ASSERT_EQ(side_.taken.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(side_.taken[i].first, std::to_string(i)) << "at " << i;
    ASSERT_EQ(side_.taken[i].second, size_of(i)) << "at " << i;
  }
}

// A wait for the send queue to empty, begun in the same turn as the sends,
// ends: what a turn sends after its first frame leaves when the turn ends,
// and who waits for it hears so then.
TEST_P(RpcPeers, AWaitBesideASendEndsOnceItHasGone) {
  Listen();
  auto channel = OpenOk(Connect());
  auto call = channel->NewCall(kWatch);
  auto recorder = boost::make_shared<Recorder>();
  call->Start(ClientContext(), recorder);
  const Msg req = Request("paced");
  call->Send(&req);
  ASSERT_TRUE(recorder->final_status.Wait(10s));
  EXPECT_EQ(recorder->final_status.Get().code, Status::SUCCESS) << recorder->final_status.Get().ToString();
  std::lock_guard<std::mutex> lock(recorder->mutex);
  ASSERT_EQ(recorder->received.size(), 3u);
  EXPECT_EQ(recorder->received[0].key(), "tick");
  EXPECT_EQ(recorder->received[1].key(), "tick");
  EXPECT_EQ(recorder->received[2].key(), "sent");
}

// Requests and answers cross on one connection from several threads at
// once, so each side reads while it writes: every call ends, with its own
// answer.
TEST_P(RpcPeers, CallsCrossBothWaysAtOnce) {
  Listen();
  auto connection = Connect();
  auto channel = OpenOk(connection);
  const int kThreads = 6, kCalls = 150;
  std::atomic<int> done{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls && failures[t].empty(); ++i) {
        auto call = channel->NewCall(kUnary);
        auto recorder = boost::make_shared<Recorder>();
        call->Start(ClientContext(), recorder);
        const std::string value(100 + (t * 997 + i * 131) % 6000, static_cast<char>('a' + (t + i) % 26));
        const Msg req = Request("echo", value);
        call->Send(&req);
        if (!recorder->final_status.Wait(10s)) {
          failures[t] = "call " + std::to_string(i) + " never ended";
          break;
        }
        std::lock_guard<std::mutex> lock(recorder->mutex);
        if (recorder->final_status.Get().code != Status::SUCCESS || recorder->received.size() != 1 ||
            recorder->received[0].value() != value + "!") {
          failures[t] = "call " + std::to_string(i) + ": " + recorder->final_status.Get().ToString();
          break;
        }
        ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(done, kThreads * kCalls);
}

TEST_P(RpcPeers, CancelReachesTheServer) {
  Listen();
  auto channel = OpenOk(Connect());
  auto call = channel->NewCall(kWatch);
  auto recorder = boost::make_shared<Recorder>();
  call->Start(ClientContext(), recorder);
  const Msg req = Request("watch");
  call->Send(&req);
  ASSERT_TRUE(recorder->first_message.Wait());
  call->Cancel();
  ASSERT_TRUE(recorder->final_status.Wait());
  EXPECT_EQ(recorder->final_status.Get().code, Status::CANCELED);
  ASSERT_TRUE(side_.final_status.Wait());
  EXPECT_EQ(side_.final_status.Get().code, Status::CANCELED);
}

// The peer answers an open for a service it does not have with a status:
// the opener learns it at once, not when its activation time runs out.
TEST_P(RpcPeers, RefusedOpenFailsAtOnce) {
  Listen();
  auto connection = Connect();
  const auto start = std::chrono::steady_clock::now();
  auto [channel, ec] = Open(connection, "test.Missing");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(ec.category(), stream_status_category());
  EXPECT_EQ(ec.value(), Status::UNAVAILABLE);
  // The failed stream is gone; the connection still carries others.
  EXPECT_FALSE(connection->GetChannel(channel->stream_id()));
  EXPECT_TRUE(OpenOk(connection));
}

// An answer larger than the window the caller's stream gave: the caller
// hears why, not a bare UNKNOWN.
TEST_P(RpcPeers, AnAnswerOverTheCallersStreamWindowSaysSo) {
  Listen();
  auto connection = Connect();
  auto [channel, ec] = Open(connection, kService, 64 << 10);
  ASSERT_FALSE(ec) << ec.message();
  auto call = channel->NewCall(kUnary);
  auto recorder = boost::make_shared<Recorder>();
  call->Start(ClientContext(), recorder);
  const Msg req = Request("big");
  call->Send(&req);
  ASSERT_TRUE(recorder->final_status.Wait());
  const Status ended = recorder->final_status.Get();
  EXPECT_EQ(ended.code, Status::RESOURCE_EXHAUSTED) << ended.ToString();
  EXPECT_NE(ended.message.find("stream window"), std::string::npos) << ended.ToString();
}

TEST_P(RpcPeers, PeerLossEndsOpenCalls) {
  Listen();
  auto channel = OpenOk(Connect());
  Latch<CloseReason> down;
  channel->SetOnChannelDown([&down](CloseReason r) { down.Set(r); });
  auto call = channel->NewCall(kCollect);
  auto recorder = boost::make_shared<Recorder>();
  call->Start(ClientContext(), recorder);
  const Msg chunk = Request("chunk");
  call->Send(&chunk);
  ozn::testing::Eventually([&] { return side_.consumed >= 1; });
  server_->Shutdown();
  ASSERT_TRUE(recorder->final_status.Wait());
  EXPECT_EQ(recorder->final_status.Get().code, Status::COMMUNICATION_ERROR);
  ASSERT_TRUE(down.Wait());
  EXPECT_TRUE(down.Get() == CloseReason::NETWORK_ERROR || down.Get() == CloseReason::CLOSED_BY_REMOTE)
      << CloseReasonToCStr(down.Get());
  // Sending on the dead stream is refused, not lost silently.
  OznRpcMessage late;
  EXPECT_EQ(channel->Send(late).code, Status::COMMUNICATION_ERROR);
}

TEST_P(RpcPeers, ListingsOfConnectionsAndStreams) {
  EXPECT_EQ(cli::ListConnections(server_->transport()).conn_info_size(), 0);
  EXPECT_EQ(cli::ListStreams(server_->transport()).stream_info_size(), 0);
  Listen();
  auto channel = OpenOk(Connect());
  const auto client_rows = cli::ListConnections(client_->transport());
  ASSERT_EQ(client_rows.conn_info_size(), 1);
  ASSERT_EQ(client_rows.conn_info(0).remote_service_size(), 1);
  EXPECT_EQ(client_rows.conn_info(0).remote_service(0), kService);
  EXPECT_EQ(client_rows.conn_info(0).net_conn_info().endpoint().value(), endpoint_);
  EXPECT_EQ(client_rows.conn_info(0).net_conn_info().has_peer_auth(), GetParam() == Kind::TLS);

  const auto server_streams = cli::ListStreams(server_->transport());
  ASSERT_EQ(server_streams.stream_info_size(), 1);
  const auto& row = server_streams.stream_info(0);
  EXPECT_EQ(row.stream_side(), talvor::ozn::rpc::RPC_STREAM_SIDE_SERVER);
  EXPECT_EQ(row.stream_state(), talvor::ozn::rpc::RPC_STREAM_STATE_OPEN);
  EXPECT_EQ(row.service_name(), kService);
  EXPECT_EQ(row.uuid().size(), 36u);
  const auto server_conns = cli::ListConnections(server_->transport());
  ASSERT_EQ(server_conns.conn_info_size(), 1);
  if (GetParam() == Kind::TLS) {
    const auto& cert = server_conns.conn_info(0).net_conn_info().peer_auth().certificate();
    EXPECT_NE(cert.pem().find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(cert.sha256_digest().size(), 32u);
  }
}

// Both providers count into the same registry here: each call is counted
// once per side, in total and per method.
TEST_P(RpcPeers, CallsAndChannelsAreCounted) {
  Listen();
  auto channel = OpenOk(Connect());
  for (const char* key : {"echo", "fail"}) {
    auto call = channel->NewCall(kUnary);
    auto recorder = boost::make_shared<Recorder>();
    call->Start(ClientContext(), recorder);
    const Msg req = Request(key);
    call->Send(&req);
    ASSERT_TRUE(recorder->final_status.Wait());
  }
  auto text = [this](const std::string& path, const metrics::tags& t = metrics::tags()) {
    metrics::Metric<net::NetFreqCounter> m(metrics_.key(path), t);
    return m->string(true);
  };
  const metrics::tags unary{{"service", "Peers"}, {"method", "Unary"}};
  // The server's side of a call ends just after its answer went out.
  auto counted = [&](const std::string& path, const char* want) {
    ozn::testing::Eventually([&] { return text(path).find(want) != std::string::npos; });
    return text(path);
  };
  EXPECT_NE(counted("/ozn/rpc/call/~/done", "v~num: 2,").find("v~num: 2,"), std::string::npos);
  EXPECT_NE(counted("/ozn/rpc/call/~/failed", "v~num: 2,").find("v~num: 2,"), std::string::npos);
  EXPECT_NE(text("/ozn/rpc/call/~/started", unary).find("v~num: 2,"), std::string::npos);
  EXPECT_NE(text("/ozn/rpc/call/~/accepted", unary).find("v~num: 2,"), std::string::npos);
  EXPECT_NE(text("/ozn/rpc/channel/~/open/local").find("v~num: 1,"), std::string::npos);
  EXPECT_NE(text("/ozn/rpc/channel/~/open/remote").find("v~num: 1,"), std::string::npos);
  EXPECT_NE(text("/ozn/rpc/connection/~/open/local").find("v~num: 1,"), std::string::npos);
  EXPECT_NE(text("/ozn/rpc/connection/~/open/remote").find("v~num: 1,"), std::string::npos);
  EXPECT_EQ(text("/ozn/rpc/connection/data/tx/messages/payload").find("v~num: 0,"), std::string::npos);
  metrics::Metric<metrics::FrequencyCounter> ingress(metrics_.key("/ozn/rpc/channel/queue/ingress"));
  EXPECT_EQ(ingress->string(true).find("s~num: 0,"), std::string::npos) << ingress->string(true);
  metrics::Metric<metrics::LatencyCounter> runs(metrics_.key("/ozn/rpc/channel/scheduler/run/processed"));
  EXPECT_EQ(runs->string(true).find("s~num: 0,"), std::string::npos) << runs->string(true);

  // Another method on the same channel, on both sides, counts in its own
  // nodes and leaves the first method's alone.
  auto collect = channel->NewCall(kCollect);
  auto recorder = boost::make_shared<Recorder>();
  collect->Start(ClientContext(), recorder);
  const Msg one = Request("one");
  collect->Send(&one);
  collect->Done(AppStatus::SUCCESS);
  ASSERT_TRUE(recorder->final_status.Wait());
  const metrics::tags collect_tags{{"service", "Peers"}, {"method", "Collect"}};
  // Both sides count its end.
  counted("/ozn/rpc/call/~/done", "v~num: 4,");
  EXPECT_NE(text("/ozn/rpc/call/~/started", collect_tags).find("v~num: 1,"), std::string::npos);
  EXPECT_NE(text("/ozn/rpc/call/~/accepted", collect_tags).find("v~num: 1,"), std::string::npos);
  EXPECT_NE(text("/ozn/rpc/call/~/started", unary).find("v~num: 2,"), std::string::npos);
  EXPECT_NE(text("/ozn/rpc/call/~/accepted", unary).find("v~num: 2,"), std::string::npos);
}

// A call made on a channel that is already closed never reaches the wire;
// the consumer given to Start still hears how it ended.
TEST_P(RpcPeers, CallOnAClosedChannel) {
  Listen();
  auto channel = OpenOk(Connect());
  Latch<CloseReason> down;
  channel->SetOnChannelDown([&down](CloseReason r) { down.Set(r); });
  channel->Close(CloseReason::CLOSED_BY_USER);
  ASSERT_TRUE(down.Wait());
  EXPECT_EQ(down.Get(), CloseReason::CLOSED_BY_USER);
  auto call = channel->NewCall(kUnary);
  auto recorder = boost::make_shared<Recorder>();
  call->Start(ClientContext(), recorder);
  const Msg req = Request("echo");
  call->Send(&req);
  ASSERT_TRUE(recorder->final_status.Wait());
  EXPECT_EQ(recorder->final_status.Get().code, Status::COMMUNICATION_ERROR);
  EXPECT_EQ(call->status().code, Status::COMMUNICATION_ERROR);
  // A listener set after the close hears the stored reason.
  Latch<CloseReason> late;
  channel->SetOnChannelDown([&late](CloseReason r) { late.Set(r); });
  ASSERT_TRUE(late.Wait());
  EXPECT_EQ(late.Get(), CloseReason::CLOSED_BY_USER);
}

TEST_P(RpcPeers, ServerFromTheBuilder) {
  server_->registry().UnregisterService(service_.get());
  std::unique_ptr<Server> server(server_->NewServerBuilder()
                                     .RegisterService(service_.get(), 1u << 20)
                                     .AddListeningEndpoint(net::Endpoint(endpoint_), listen_options_)
                                     .BuildStarted());
  auto connection = Connect();
  ASSERT_TRUE(connection);
  auto channel = OpenOk(connection);
  auto call = channel->NewCall(kUnary);
  auto recorder = boost::make_shared<Recorder>();
  call->Start(ClientContext(), recorder);
  const Msg req = Request("echo");
  call->Send(&req);
  ASSERT_TRUE(recorder->final_status.Wait());
  EXPECT_EQ(recorder->final_status.Get().code, Status::SUCCESS);
  // Once the server is gone its service is no longer offered.
  server.reset();
  auto [refused, ec] = Open(connection);
  EXPECT_EQ(ec.value(), Status::UNAVAILABLE);
}

// A service unregistered while a call of its is live: unregistering waits
// for the message its code is handling, tells the call's observer and the
// caller, and after it no message reaches the object, which may then go.
TEST_P(RpcPeers, AnUnregisteredServiceIsNeverReachedAgain) {
  // Calls' log lines name their method: they are built here too.
  ozn::testing::ScopedLevel rpc_level(library_log_level, OZN_DEBUG);
  auto tally = std::make_unique<TallyService>();
  server_->registry().RegisterService(tally.get(), 0);
  Listen();
  auto connection = Connect();
  auto [channel, ec] = Open(connection, TallyService::kName, 0);
  ASSERT_FALSE(ec) << ec.message();
  auto call = channel->NewCall(kCount);
  auto recorder = boost::make_shared<Recorder>();
  call->Start(ClientContext(), recorder);
  const Msg one = Request("one"), hold = Request("hold");
  call->Send(&one);
  call->Send(&hold);
  ASSERT_TRUE(tally->holding.Wait());

  std::atomic<bool> unregistered{false};
  std::thread unregister([&] {
    server_->registry().UnregisterService(tally.get());
    unregistered = true;
  });
  // Not a wait: unregistering must wait for the message being handled.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(unregistered);
  tally->release.Set(true);
  unregister.join();
  ASSERT_TRUE(tally->ended.Wait());
  EXPECT_EQ(tally->ended.Get().code, Status::UNAVAILABLE);
  EXPECT_EQ(tally->messages, 2);
  tally.reset();

  // The caller hears the end; what it still sends reaches nothing.
  const Msg late = Request("late");
  call->Send(&late);
  ASSERT_TRUE(recorder->final_status.Wait());
  EXPECT_EQ(recorder->final_status.Get().code, Status::UNAVAILABLE) << recorder->final_status.Get().ToString();
  auto again = channel->NewCall(kCount);
  auto refused = boost::make_shared<Recorder>();
  again->Start(ClientContext(), refused);
  again->Send(&late);
  ASSERT_TRUE(refused->final_status.Wait());
  EXPECT_NE(refused->final_status.Get().code, Status::SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Transports, RpcPeers, ::testing::Values(Kind::TCP, Kind::UNIX, Kind::TLS),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::TCP ? "tcp" : info.param == Kind::UNIX ? "unix" : "tls";
                         });

// ---- a peer that speaks raw bytes --------------------------------------------------

class RawPeer : public RpcPeers {};

// Whether the server hung up within the time given; what it sends is
// dropped.
bool WaitHangUp(boost::asio::ip::tcp::socket& s, std::chrono::seconds within) {
  s.non_blocking(true);
  char buf[4096];
  return ozn::testing::Eventually(
      [&] {
        error_code ec;
        s.read_some(boost::asio::buffer(buf), ec);
        return ec && ec != boost::asio::error::would_block;
      },
      within);
}

// Sends `bytes` after connecting and reports whether the server hung up
// within the time given.
bool HungUp(uint16_t port, const std::string& bytes, std::chrono::seconds within) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  if (!bytes.empty()) boost::asio::write(s, boost::asio::buffer(bytes));
  return WaitHangUp(s, within);
}

TEST_P(RawPeer, HostileFramesCloseTheConnection) {
  Listen();
  const uint16_t port = net::Endpoint(endpoint_).port();
  const std::string id(16, '\x01');
  auto v2 = [&](uint32_t total, const std::string& body) {
    std::string w = std::string("\x01\x00\x00\x00", 4) + std::string(4, '\0') + id + body;
    std::memcpy(&w[4], &total, 4);
    return w;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"4 GiB body", v2(0xffffffffu, "")},
      // Under the body limit, but the payload part is over the legacy one.
      {"version-2 payload over 64 MiB", v2(8 + 0x4000001u, ozn::testing::FromHex("0100000001000004") +
                                                            std::string(0x4000001u, '\0'))},
      {"legacy payload over 64 MiB", std::string("\x00\x00\x00\x00\x01\x00\x00\x04", 8) + id},
      {"chunk past the body", v2(8 + 4, ozn::testing::FromHex("0100000000001000" "aabbccdd"))},
      {"control frame with nothing in it", std::string(24, '\0')},
      {"unknown layout", std::string("\x05") + std::string(23, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(HungUp(port, c.bytes, 10s));
  }
}

TEST_P(RawPeer, SilentPeerIsDroppedAfterTheNegotiationTime) {
  RpcConnectionOptions options;
  options.negotiation_timeout = 1;
  Listen(options);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(HungUp(net::Endpoint(endpoint_).port(), "", 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

std::string SettingsFrame() {
  OznRpcMessage settings;
  settings.mutable_settings()->set_version(1);
  RpcFrame::ptr f = settings.Serialize(RpcFrame::FrameFormat::LEGACY);
  return std::string(reinterpret_cast<const char*>(f->data()), f->size());
}

// A peer that completes the settings exchange and then falls silent is
// probed and dropped within two to three keepalive intervals; one that
// answers the probes stays.
TEST_P(RawPeer, KeepaliveDropsASilentPeer) {
  RpcConnectionOptions options;
  options.keepalive_timeout = 1;
  Listen(options);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(HungUp(net::Endpoint(endpoint_).port(), SettingsFrame(), 10s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LE(took, 5s);

  auto connection = Connect(net::ConnectionOptions(), options);
  ASSERT_TRUE(connection);
  // Not a wait: the connection must stay up over several intervals.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(connection->state(), RpcConnection::CONNECTION_STATE_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Tcp, RawPeer, ::testing::Values(Kind::TCP));

// ---- many frames in one read, frames split across reads ---------------------------

using testing::FrameBytes;

// What a raw peer writes first: the settings and the open of stream `id`.
std::vector<std::string> StreamStart(RpcFrame::FrameFormat format, const boost::uuids::uuid& id) {
  return testing::StreamStart(format, id, kService);
}

// A client stream on Collect as a raw peer writes it: the settings, the
// stream's open, then one message per value.
std::vector<std::string> CollectFrames(RpcFrame::FrameFormat format, const std::vector<std::string>& values) {
  boost::uuids::uuid id{};
  id.data[0] = 0x5a;
  id.data[15] = 0x01;
  std::vector<std::string> frames = StreamStart(format, id);
  for (size_t i = 0; i < values.size(); ++i) {
    OznRpcMessage m;
    m.set_stream_id(id);
    m.set_call_id(1);
    if (i == 0) m.set_full_method_name("test.Peers/Collect");
    const Msg body = Request("k", values[i]);
    m.set_payload(&body);
    frames.push_back(FrameBytes(m, format));
  }
  return frames;
}

// `calls` unary calls with request key `key` on one stream, as a raw peer
// writes them.
std::vector<std::string> UnaryFrames(RpcFrame::FrameFormat format, const std::string& key, int calls) {
  boost::uuids::uuid id{};
  id.data[0] = 0x5b;
  id.data[15] = 0x02;
  std::vector<std::string> frames = StreamStart(format, id);
  for (int i = 0; i < calls; ++i) {
    OznRpcMessage m;
    m.set_stream_id(id);
    m.set_call_id(static_cast<uint64_t>(i + 1));
    m.set_full_method_name("test.Peers/Unary");
    const Msg body = Request(key);
    m.set_payload(&body);
    frames.push_back(FrameBytes(m, format));
  }
  return frames;
}

// What the process holds in memory, from /proc/self/status.
size_t ResidentBytes() {
  std::istringstream status(ozn::testing::ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Value `i` of `size` bytes; each differs from its neighbours throughout.
std::string Value(size_t i, size_t size) {
  std::string v = std::to_string(i) + ":";
  while (v.size() < size) v.push_back(static_cast<char>('a' + (i * 7 + v.size()) % 26));
  return v;
}

class BulkRead : public RpcPeers {
 protected:
  boost::asio::ip::tcp::socket ConnectRaw() {
    boost::asio::ip::tcp::socket s(io_);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), net::Endpoint(endpoint_).port()});
    s.set_option(boost::asio::ip::tcp::no_delay(true));
    return s;
  }

  // The values the server took, once `n` are in or the time is up.
  std::vector<std::string> Taken(size_t n, std::chrono::seconds within = 20s) {
    ozn::testing::Eventually(
        [&] {
          std::lock_guard<std::mutex> lock(side_.values_mutex);
          return side_.values.size() >= n;
        },
        within);
    std::lock_guard<std::mutex> lock(side_.values_mutex);
    return side_.values;
  }

  // A call of `method` with request key `key`, started on `channel`.
  static std::pair<boost::intrusive_ptr<RpcCall>, boost::shared_ptr<Recorder>> Started(
      const boost::shared_ptr<Channel>& channel, const RpcMethod& method, const std::string& key) {
    auto call = channel->NewCall(method);
    auto recorder = boost::make_shared<Recorder>();
    call->Start(ClientContext(), recorder);
    const Msg req = Request(key);
    call->Send(&req);
    return {call, recorder};
  }

  boost::asio::io_context io_;
};

// Where a stream of frames is cut into separate writes: every offset listed
// starts a new write, and the writer pauses between writes so that the
// receiver sees them apart.
struct Cutting {
  const char* name;
  std::vector<size_t> (*cuts)(const std::vector<std::string>& frames);
};

std::vector<size_t> NoCuts(const std::vector<std::string>&) { return {}; }

std::vector<size_t> EveryByte(const std::vector<std::string>& frames) {
  size_t total = 0;
  for (const std::string& f : frames) total += f.size();
  std::vector<size_t> cuts;
  for (size_t i = 1; i < total; ++i) cuts.push_back(i);
  return cuts;
}

// Inside and just past each header, inside the first chunk descriptor of a
// version-2 body, one byte before each frame's end.
std::vector<size_t> AwkwardPlaces(const std::vector<std::string>& frames) {
  std::vector<size_t> cuts;
  size_t start = 0;
  for (const std::string& f : frames) {
    for (size_t at : {size_t(1), size_t(23), size_t(24), size_t(27), f.size() - 1}) {
      if (at > 0 && at < f.size() && (cuts.empty() || start + at > cuts.back())) cuts.push_back(start + at);
    }
    start += f.size();
    cuts.push_back(start);
  }
  cuts.pop_back();
  return cuts;
}

void WriteCut(boost::asio::ip::tcp::socket& s, const std::string& bytes, const std::vector<size_t>& cuts,
              bool pause) {
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    error_code ec;
    boost::asio::write(s, boost::asio::buffer(bytes.data() + from, to - from), ec);
    if (ec) return;  // the server hung up; what it took tells the rest
    from = to;
    // Not a wait: the pause parts the writes into separate segments.
    if (pause && i < cuts.size()) std::this_thread::sleep_for(200us);
  }
}

TEST_P(BulkRead, FramesInOneWriteAndSplitAnywhereArriveWholeAndInOrder) {
  Listen();
  std::vector<std::string> small, mixed;
  for (size_t i = 0; i < 200; ++i) small.push_back(Value(i, 1 + i % 5));
  // Bodies larger than the receive buffer, one that straddles its end, and
  // small ones around them.
  for (size_t size : {10, 70000, 3, 65000, 200000, 1, 64 * 1024 - 40, 5, 1000, 3 << 20, 7}) {
    mixed.push_back(Value(mixed.size(), size));
  }
  struct Case {
    const char* name;
    const std::vector<std::string>* values;
    Cutting cutting;
    bool pause;
  } cases[] = {
      {"small, one write", &small, {"none", NoCuts}, false},
      {"small, every byte", &small, {"every byte", EveryByte}, false},
      {"small, awkward places", &small, {"awkward", AwkwardPlaces}, true},
      {"mixed, one write", &mixed, {"none", NoCuts}, false},
      {"mixed, awkward places", &mixed, {"awkward", AwkwardPlaces}, true},
  };
  for (RpcFrame::FrameFormat format : {RpcFrame::FrameFormat::LEGACY, RpcFrame::FrameFormat::VERSION_2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (format == RpcFrame::FrameFormat::LEGACY ? ", legacy" : ", version 2"));
      {
        std::lock_guard<std::mutex> lock(side_.values_mutex);
        side_.values.clear();
      }
      const std::vector<std::string> frames = CollectFrames(format, *c.values);
      std::string bytes;
      for (const std::string& f : frames) bytes += f;
      auto s = ConnectRaw();
      WriteCut(s, bytes, c.cutting.cuts(frames), c.pause);
      const std::vector<std::string> taken = Taken(c.values->size());
      ASSERT_EQ(taken.size(), c.values->size());
      for (size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i], (*c.values)[i]) << "message " << i;
    }
  }
}

// Good frames and a too-big one in the same segment: the good ones are
// handed on, then the connection closes; the too-big body is never awaited.
TEST_P(BulkRead, TooBigFrameBehindGoodOnesClosesAfterThem) {
  Listen();
  const std::string id(16, '\x5a');
  std::string v2_huge = std::string("\x01\x00\x00\x00\xff\xff\xff\xff", 8) + id;
  std::string legacy_huge = std::string("\x00\x00\x00\x00\x01\x00\x00\x04", 8) + id;
  for (const std::string& huge : {v2_huge, legacy_huge}) {
    {
      std::lock_guard<std::mutex> lock(side_.values_mutex);
      side_.values.clear();
    }
    const std::vector<std::string> values = {"one", "two", "three"};
    std::string bytes;
    for (const std::string& f : CollectFrames(RpcFrame::FrameFormat::VERSION_2, values)) bytes += f;
    bytes += huge;
    auto s = ConnectRaw();
    boost::asio::write(s, boost::asio::buffer(bytes));
    EXPECT_TRUE(WaitHangUp(s, 10s));
    EXPECT_EQ(Taken(values.size(), 2s), values);
  }
}

// With the server's work held, reading stops at the backlog limit even
// though the buffer holds more whole frames; once the work goes on every
// message arrives, in order.
TEST_P(BulkRead, ThrottlingHoldsBufferedFrames) {
  Listen();
  side_.hold = true;
  std::vector<std::string> values;
  for (size_t i = 0; i < 2600; ++i) values.push_back(Value(i, 4));
  std::string bytes;
  for (const std::string& f : CollectFrames(RpcFrame::FrameFormat::VERSION_2, values)) bytes += f;
  auto s = ConnectRaw();
  boost::asio::write(s, boost::asio::buffer(bytes));
  ASSERT_TRUE(ozn::testing::Eventually([&] { return FramesRead() >= RpcConnection::kSuspendReadAt; }));
  // Not a wait: reading must stay stopped while the work is held.
  std::this_thread::sleep_for(200ms);
  const uint64_t held = FramesRead();
  // The settings, the open and what the backlog limit lets through.
  EXPECT_GE(held, RpcConnection::kSuspendReadAt);
  EXPECT_LE(held, 2 + RpcConnection::kSuspendReadAt + 2);
  side_.release.Set(true);
  EXPECT_EQ(Taken(values.size()), values);
  EXPECT_EQ(FramesRead(), 2 + values.size());
}

// A header alone announces a body: the server holds room for it only as
// its bytes come, so peers that announce much and send nothing cost
// nothing.
TEST_P(BulkRead, AnnouncedBodiesTakeMemoryOnlyAsTheyArrive) {
  Listen();
  const size_t before = ResidentBytes();
  const std::string header = testing::HeaderAnnouncing(60u << 20);
  std::vector<boost::asio::ip::tcp::socket> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(ConnectRaw());
    boost::asio::write(peers.back(), boost::asio::buffer(header));
  }
  ASSERT_TRUE(ozn::testing::Eventually([&] { return BytesRead() >= 4 * RpcFrame::kHeaderSize; }));
  // Read is not yet handled: the memory must stay low for a while after.
  EXPECT_FALSE(ozn::testing::Eventually([&] { return ResidentBytes() > before + (64u << 20); }, 1s))
      << (ResidentBytes() - before) / (1 << 20) << " MiB more";
}

// A frame over the connection's limit closes the connection with its
// header; one under it is taken.
TEST_P(BulkRead, AFrameOverTheConnectionsLimitClosesIt) {
  RpcConnectionOptions options;
  options.max_frame_size = 1 << 20;
  Listen(options);
  const std::vector<std::string> under = {Value(0, 512 << 10)};
  std::string bytes;
  for (const std::string& f : CollectFrames(RpcFrame::FrameFormat::VERSION_2, under)) bytes += f;
  auto good = ConnectRaw();
  boost::asio::write(good, boost::asio::buffer(bytes));
  EXPECT_EQ(Taken(1), under);

  const std::vector<std::string> over = {Value(1, 2 << 20)};
  const std::vector<std::string> frames = CollectFrames(RpcFrame::FrameFormat::VERSION_2, over);
  auto bad = ConnectRaw();
  boost::asio::write(bad, boost::asio::buffer(frames[0] + frames[1] + frames[2].substr(0, RpcFrame::kHeaderSize)));
  EXPECT_TRUE(WaitHangUp(bad, 10s));
}

// A peer that asks and never reads: the server's send queue towards it
// stays under its bound; the stream that would take it past ends, and its
// calls with it, with RESOURCE_EXHAUSTED and the reason.
TEST_P(BulkRead, APeerThatNeverReadsEndsItsStreamNotTheServersMemory) {
  RpcConnectionOptions options;
  options.max_send_queue_bytes = 2 << 20;
  Listen(options);
  const int kCalls = 200;  // 50 MiB of answers
  std::string bytes;
  for (const std::string& f : UnaryFrames(RpcFrame::FrameFormat::VERSION_2, "big", kCalls)) bytes += f;
  boost::asio::ip::tcp::socket s(io_);
  s.open(boost::asio::ip::tcp::v4());
  s.set_option(boost::asio::socket_base::receive_buffer_size(16 << 10));
  s.connect({boost::asio::ip::make_address("127.0.0.1"), net::Endpoint(endpoint_).port()});
  boost::asio::write(s, boost::asio::buffer(bytes));
  Status refused;
  ASSERT_TRUE(ozn::testing::Eventually([&] {
    std::lock_guard<std::mutex> lock(side_.big_mutex);
    for (const Status& e : side_.big_ends) {
      if (e.code == Status::RESOURCE_EXHAUSTED) refused = e;
    }
    return refused.is_set();
  })) << "no call was refused";
  EXPECT_NE(refused.message.find("send queue"), std::string::npos) << refused.ToString();
  for (const auto& c : server_->transport().Connections()) EXPECT_LE(c->send_queued_bytes(), 2u << 20);
}

// One connection keeps as many calls open as its listener lets it, and a
// listener as many connections: the next is refused, a call with
// RESOURCE_EXHAUSTED and the reason, a connection closed as it comes.
TEST_P(BulkRead, ACallOrAConnectionPastItsBoundIsRefused) {
  RpcConnectionOptions options;
  options.max_open_calls = 2;
  options.max_connections = 2;
  Listen(options);
  auto channel = OpenOk(Connect());
  auto watch = [&] { return Started(channel, kWatch, "watch"); };
  auto first = watch(), second = watch(), third = watch();
  ASSERT_TRUE(first.second->first_message.Wait());
  ASSERT_TRUE(second.second->first_message.Wait());
  ASSERT_TRUE(third.second->final_status.Wait());
  EXPECT_EQ(third.second->final_status.Get().code, Status::RESOURCE_EXHAUSTED);
  EXPECT_NE(third.second->final_status.Get().message.find("as many calls open as it may"), std::string::npos)
      << third.second->final_status.Get().ToString();
  // A call that ended gives its place back.
  first.first->Cancel();
  ASSERT_TRUE(first.second->final_status.Wait());
  auto fourth = watch();
  EXPECT_TRUE(fourth.second->first_message.Wait());

  auto kept = ConnectRaw();
  ASSERT_TRUE(ozn::testing::Eventually([&] { return server_->transport().Connections().size() == 2; }));
  auto refused = ConnectRaw();
  EXPECT_TRUE(WaitHangUp(refused, 10s));
  EXPECT_FALSE(WaitHangUp(kept, 1s));
}

// What peers make the process hold together stays within its budget: of
// bodies sent in part on many connections, those that would take it past
// close their connections; while the budget is held, a new call is refused
// with the reason, and taken again once it is not.
TEST_P(BulkRead, PeersTogetherStayWithinTheProcessBudget) {
  const uint64_t saved = PeerBytes::budget();
  PeerBytes::SetBudget(8 << 20);
  Listen();
  const std::string part = testing::HeaderAnnouncing(60u << 20) + std::string(3 << 20, 'p');
  std::vector<boost::asio::ip::tcp::socket> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(ConnectRaw());
    error_code ec;
    boost::asio::write(peers.back(), boost::asio::buffer(part), ec);
  }
  EXPECT_TRUE(ozn::testing::Eventually([&] { return server_->transport().Connections().size() <= 2; }))
      << server_->transport().Connections().size() << " connections kept";
  EXPECT_LE(PeerBytes::held(), PeerBytes::budget());

  auto channel = OpenOk(Connect());
  auto echo = [&] {
    auto recorder = Started(channel, kUnary, "echo").second;
    EXPECT_TRUE(recorder->final_status.Wait());
    return recorder->final_status.Get();
  };
  {
    HeldBytes taken;
    taken.Grow(PeerBytes::budget());
    const Status refused = echo();
    EXPECT_EQ(refused.code, Status::RESOURCE_EXHAUSTED);
    EXPECT_NE(refused.message.find("its budget is"), std::string::npos) << refused.ToString();
  }
  EXPECT_TRUE(echo().ok());
  PeerBytes::SetBudget(saved);
}

INSTANTIATE_TEST_SUITE_P(Tcp, BulkRead, ::testing::Values(Kind::TCP));

// ---- the transport's registry, resolution and notifications ------------------------------

class TransportPeers : public RpcPeers {
 protected:
  typedef std::pair<error_code, boost::shared_ptr<RpcConnection>> Got;

  // The handler's answer for `endpoint`, which must come.
  Got Get(const std::string& endpoint, RpcTransport::EndpointResolveMode mode = RpcTransport::Wait,
          const RpcConnectionOptions& options = RpcConnectionOptions()) {
    Latch<Got> done;
    client_->transport().GetConnectionImpl(
        net::Endpoint(endpoint), net::ConnectionOptions(), options,
        [&done](const error_code& ec, const boost::shared_ptr<RpcConnection>& c) { done.Set({ec, c}); }, mode);
    EXPECT_TRUE(done.Wait()) << endpoint;
    return done.Get();
  }
};

TEST_P(TransportPeers, ConnectionsAreSharedFoundByAnnouncedNamesAndReported) {
  server_->transport().AddLocalEndpointId("server-id");
  Listen();
  Latch<ConnectionInfo> up, down;
  client_->transport().SetOnConnectionUp([&up](const ConnectionInfo& info) { up.Set(info); });
  client_->transport().SetOnConnectionDown([&down](const ConnectionInfo& info) { down.Set(info); });

  auto connection = Connect();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(up.Wait());
  EXPECT_EQ(up.Get().id, connection->id);
  EXPECT_EQ(up.Get().remote_services, std::vector<std::string>{kService});
  EXPECT_EQ(up.Get().remote_endpoint_ids, std::vector<std::string>{"server-id"});
  // One connection per endpoint, whatever name it is asked for by.
  EXPECT_EQ(Connect(), connection);
  for (const std::string& name : {std::string("service://") + kService, std::string("ozn://server-id")}) {
    SCOPED_TRACE(name);
    Got got = Get(name);
    EXPECT_FALSE(got.first) << got.first.message();
    EXPECT_EQ(got.second, connection);
  }
  EXPECT_EQ(client_->transport().EnumerateConnections({}), 1u);
  EXPECT_EQ(client_->transport().EnumerateStreams({}), 0u);
  // Names nobody announced: without waiting, "no such device or address".
  EXPECT_EQ(Get("service://test.Unknown", RpcTransport::NoWait).first.value(), ENXIO);

  client_->transport().CloseConnection(connection->id);
  ASSERT_TRUE(down.Wait());
  EXPECT_EQ(down.Get().id, connection->id);
  EXPECT_FALSE(client_->transport().FindConnection(net::Endpoint(endpoint_)));
  // The peer's names went with its connection.
  EXPECT_EQ(Get(std::string("service://") + kService, RpcTransport::NoWait).first.value(), ENXIO);
  EXPECT_EQ(Get("ozn://server-id", RpcTransport::NoWait).first.value(), ENXIO);
}

TEST_P(TransportPeers, GatewayConnectionIsTheDefaultRouteWhileItLasts) {
  Listen();
  RpcConnectionOptions gateway;
  gateway.gateway = RpcConnectionOptions::Gateway{true, true};
  auto connection = Connect(net::ConnectionOptions(), gateway);
  ASSERT_TRUE(connection);
  for (const char* name : {"service://test.Anything", "ozn://any-id"}) {
    SCOPED_TRACE(name);
    Got got = Get(name, RpcTransport::NoWait);
    EXPECT_FALSE(got.first) << got.first.message();
    EXPECT_EQ(got.second, connection);
  }
  connection->Close(CloseReason::CLOSED_BY_USER);
  EXPECT_EQ(Get("service://test.Anything", RpcTransport::NoWait).first.value(), ENXIO);
  EXPECT_EQ(Get("ozn://any-id", RpcTransport::NoWait).first.value(), ENXIO);
}

TEST_P(TransportPeers, AfterShutdownNothingIsHandedOut) {
  Listen();
  RpcTransport& transport = client_->transport();
  transport.Shutdown();
  Latch<bool> called;
  transport.GetConnection(net::Endpoint(endpoint_),
                          [&called](const error_code&, const boost::shared_ptr<RpcConnection>&) { called.Set(true); });
  EXPECT_FALSE(called.Wait(300ms));
  auto created = transport.NewConnection(net::Endpoint(endpoint_), net::ConnectionOptions(), RpcConnectionOptions());
  EXPECT_EQ(created.error_code(), error::make_error_code(error::shut_down));
}

// A server without endpoints only registers; a second start does not listen
// again; the ids given to the builder are announced from the start on.
TEST_P(TransportPeers, ServerStartsOnceWithItsEndpointIds) {
  server_->registry().UnregisterService(service_.get());
  std::unique_ptr<Server> quiet(server_->NewServerBuilder().RegisterService(service_.get(), 1u << 20).BuildStarted());
  EXPECT_EQ(server_->registry().GetServiceNames(), std::vector<std::string>{kService});
  std::unique_ptr<Server> server(server_->NewServerBuilder()
                                     .AddLocalEndpointId("built-id")
                                     .AddListeningEndpoint(net::Endpoint(endpoint_), listen_options_)
                                     .BuildStarted());
  EXPECT_TRUE(server_->transport().HasLocalEndpoint("built-id"));
  EXPECT_NO_THROW(server->StartImpl());
  server->StopImpl();
  auto connection = Connect();
  ASSERT_TRUE(connection);
  EXPECT_EQ(Get("ozn://built-id").second, connection);
  OpenOk(connection);
}

struct CountingForwarderMetrics : StreamForwarderMetrics {
  void on_create() override { ++created; }
  void on_destroy() override { ++destroyed; }
  void on_bind(bool success) override { ++(success ? bound : bind_failed); }
  void on_frame_rx(size_t) override { ++rx; }
  void on_frame_drop(size_t count) override { dropped += count; }
  void on_release() override { ++released; }
  void enqueue() override { ++queued; }
  int created = 0, destroyed = 0, bound = 0, bind_failed = 0, rx = 0, released = 0, queued = 0;
  size_t dropped = 0;
};

// A relay queues until it is bound; a bind that fails drops what was
// queued and the relay queues again; once released it takes nothing.
TEST_P(TransportPeers, RelayQueuesDropsOnAFailedBindAndRefusesAfterRelease) {
  Listen();
  auto source = Connect();
  ASSERT_TRUE(source);
  // A destination that closed before the relay could be bound to it.
  auto gone = client_->transport()
                  .NewConnection(net::Endpoint(endpoint_), net::ConnectionOptions(), RpcConnectionOptions())
                  .get_impl();
  gone->Close(CloseReason::CLOSED_BY_USER);
  auto metrics = boost::make_shared<CountingForwarderMetrics>();
  boost::uuids::uuid id{};
  id.data[15] = 7;
  OznRpcMessage msg;
  msg.set_stream_id(id);
  msg.mutable_stream_control()->set_open_stream(true);
  const RpcFrame::ptr frame = msg.Serialize(RpcFrame::FrameFormat::VERSION_2);
  {
    auto relay = boost::make_shared<RpcStreamForwarder>(id, StreamPriority::NORMAL, "test.Far", source, metrics);
    EXPECT_TRUE(relay->Send(frame, *source));
    EXPECT_TRUE(relay->Send(frame, *source));
    relay->BindTo(gone);
    EXPECT_EQ(metrics->bind_failed, 1);
    EXPECT_EQ(metrics->dropped, 2u);
    EXPECT_EQ(relay->active_connections(), 1u);
    EXPECT_TRUE(relay->Send(frame, *source));
    relay->Release(boost::shared_ptr<RpcConnection>());
    EXPECT_EQ(relay->active_connections(), 0u);
    EXPECT_FALSE(relay->Send(frame, *source));
    relay->BindTo(source);
    EXPECT_EQ(metrics->bound, 0);
  }
  EXPECT_EQ(metrics->created, 1);
  EXPECT_EQ(metrics->released, 1);
  EXPECT_EQ(metrics->queued, 3);
  EXPECT_EQ(metrics->rx, 4);
  // Two at the failed bind, one refused, one still queued at the end.
  EXPECT_EQ(metrics->dropped, 4u);
  EXPECT_EQ(metrics->destroyed, 1);
}

INSTANTIATE_TEST_SUITE_P(Tcp, TransportPeers, ::testing::Values(Kind::TCP));

// ---- scheduler boundary ------------------------------------------------------------

class ThrowingChannel : public Channel {
 public:
  bool Open() override { return true; }
  void Open(const open_handler&) override {}
  Status Send(OznRpcMessage&) override { return Status(); }
  void Receive(const OznRpcMessage&) override {}
  void Close(CloseReason) override {}
  void SetOnChannelDown(const down_listener&) override {}
  boost::intrusive_ptr<RpcCall> NewCall(const RpcMethod&) override { return nullptr; }
  bool Process(uint64_t) override { throw std::runtime_error("operation failed"); }
  ChannelPriority Priority() const override { return ChannelPriority::NORMAL; }
  boost::uuids::uuid stream_id() const override { return boost::uuids::uuid{}; }
  boost::shared_ptr<Connection> connection() const override { return nullptr; }
  std::string Name() const override { return "throwing"; }
  std::string ToString() const override { return "throwing"; }
  ChannelMetrics metrics() const override { return ChannelMetrics(); }
};

TEST(ChannelSchedulerDeathTest, ExceptionFromAnOperationEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ManualDispatcher dispatcher;
        ChannelSchedulerMetrics metrics;
        auto scheduler = boost::make_shared<RpcChannelScheduler>(0, dispatcher, metrics);
        auto channel = boost::make_shared<ThrowingChannel>();
        scheduler->Enqueue(channel);
        dispatcher.Run();
      },
      "");
}

}  // namespace
}  // namespace ozn::rpc
