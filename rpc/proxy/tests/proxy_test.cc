// The proxy's connection, stream, set, backend and frontend over real Unix
// sockets; the test's peer is a plain socket. The RPC call side is a
// recording call handle.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/dispatcher.h"
#include "common/core/timer.h"
#include "common/metrics/registry.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "rpc/net/net_provider.h"
#include "rpc/proxy/proxy.h"
#include "rpc/proxy/proxy_backend.h"
#include "rpc/proxy/proxy_frontend.h"

namespace ozn::proxy {
namespace {

using namespace std::chrono_literals;
typedef boost::system::error_code error_code;

// What the proxy did to its side of the call.
struct CallRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::string sent;
  int messages = 0;
  std::vector<int32_t> ends;  // 0 for Done, else the Error code

  bool WaitFor(const std::function<bool()>& ready) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, ready);
  }
};

class RecordingWriter : public RefCounted<RecordingWriter, rpc::StreamWriter<StreamMsg>> {
 public:
  explicit RecordingWriter(std::shared_ptr<CallRecord> record) : record_(std::move(record)) {}
  void Next(const StreamMsg& msg) override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->sent += msg.payload().data();
    ++record_->messages;
    record_->changed.notify_all();
  }
  void Last(const StreamMsg& msg) override { Next(msg); End(0); }
  void Done() override { End(0); }
  void Error(const rpc::Status& status) override { End(status.code); }

 private:
  void End(int32_t code) {
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->ends.push_back(code);
    record_->changed.notify_all();
  }
  std::shared_ptr<CallRecord> record_;
};

class RecordingHandle : public RefCounted<RecordingHandle, rpc::CallHandle<StreamMsg>> {
 public:
  explicit RecordingHandle(std::shared_ptr<CallRecord> record) : writer_(new RecordingWriter(std::move(record))) {}
  rpc::Status status() const override { return rpc::Status(); }
  rpc::StreamWriter<StreamMsg>* writer() const override { return writer_.get(); }
  void Cancel() override {}

 private:
  boost::intrusive_ptr<RecordingWriter> writer_;
};

// The test's end of a Unix socket.
class Peer {
 public:
  explicit Peer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Peer() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Write(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      ASSERT_GT(n, 0);
      done += n;
    }
  }
  // Up to `n` bytes, waiting at most `wait` for each read; "" on EOF.
  std::string Read(size_t n, std::chrono::milliseconds wait = 10s) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      char buf[65536];
      ssize_t got = ::read(fd_, buf, std::min(sizeof(buf), n - out.size()));
      if (got <= 0) break;
      out.append(buf, got);
    }
    return out;
  }
  bool SeesEof() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char c;
    return ::read(fd_, &c, 1) == 0;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

StreamMsg Chunk(const std::string& data) {
  StreamMsg msg;
  msg.mutable_payload()->set_data(data);
  return msg;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_ = std::make_unique<AsioDispatcher>();
    timers_ = std::make_unique<AsioTimerFactory>(dispatcher_->service());
    provider_ = std::make_unique<net::AsioOznNetProvider>(*dispatcher_, *dispatcher_, *timers_, registry_);
    dispatcher_->RunAsync(2);
  }
  void TearDown() override {
    provider_->Shutdown();
    dispatcher_->StopAndWait(false);
    provider_.reset();
    timers_.reset();
    dispatcher_.reset();
  }
  net::Transport& transport() { return provider_->transport(); }
  std::string Path(const std::string& name) { return dir_.file(name); }

  // Listens on `name` and returns the connection accepted for a new peer.
  boost::shared_ptr<net::Connection> AcceptOne(const std::string& name, std::unique_ptr<Peer>& peer) {
    auto accepted = std::make_shared<std::promise<boost::shared_ptr<net::Connection>>>();
    auto once = std::make_shared<std::once_flag>();
    transport().Listen(net::Endpoint("unix://" + Path(name)),
                       [accepted, once](const error_code& ec, const net::Endpoint&,
                                        const boost::shared_ptr<net::Connection>& c) {
                         std::call_once(*once, [&] { accepted->set_value(ec ? nullptr : c); });
                         return net::accept_action::ACCEPT;
                       });
    peer = std::make_unique<Peer>(Path(name));
    EXPECT_TRUE(peer->connected());
    auto future = accepted->get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }

  testing::TempDir dir_{"ozn-proxy"};
  metrics::MetricRegistry registry_;
  std::unique_ptr<AsioDispatcher> dispatcher_;
  std::unique_ptr<AsioTimerFactory> timers_;
  std::unique_ptr<net::AsioOznNetProvider> provider_;
};

// Collects what a connection reads.
struct Reads {
  std::mutex mutex;
  std::condition_variable changed;
  std::string bytes;
  std::vector<size_t> chunks;
  ProxyConnection::read_handler handler() {
    return [this](const error_code&, const uint8_t* data, size_t size) {
      std::lock_guard<std::mutex> lock(mutex);
      bytes.append(reinterpret_cast<const char*>(data), size);
      chunks.push_back(size);
      changed.notify_all();
    };
  }
  bool WaitForSize(size_t n, std::chrono::milliseconds wait = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, wait, [&] { return bytes.size() >= n; });
  }
};

TEST_F(ProxyTest, ConnectionReadsBurstsInBoundedChunksAndClosesOnce) {
  std::unique_ptr<Peer> peer;
  auto connection = boost::make_shared<ProxyConnection>(1);
  connection->Accept(AcceptOne("burst.sock", peer));
  Reads reads;
  connection->Read(reads.handler());
  connection->Read([](const error_code&, const uint8_t*, size_t) { ADD_FAILURE() << "second handler used"; });

  const std::string burst = Pattern(3 * 1048576);
  peer->Write(burst);
  ASSERT_TRUE(reads.WaitForSize(burst.size()));
  {
    std::lock_guard<std::mutex> lock(reads.mutex);
    EXPECT_TRUE(reads.bytes == burst);
    EXPECT_GE(reads.chunks.size(), 3u);
    for (size_t size : reads.chunks) EXPECT_LE(size, ProxyConnection::kReadSize);
  }

  int closes = 0;
  connection->SetOnClose([&closes](const error_code&) { ++closes; });
  connection->Close();
  connection->Close();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(peer->SeesEof());
}

TEST_F(ProxyTest, ConnectionPausesReadingWhileItsPeerDoesNotTakeWhatItIsSent) {
  std::unique_ptr<Peer> peer;
  auto connection = boost::make_shared<ProxyConnection>(2);
  connection->Accept(AcceptOne("slow.sock", peer));
  Reads reads;
  connection->Read(reads.handler());

  // Far more than the socket buffers hold: the rest waits in the queue.
  const std::string outgoing = Pattern(16 * 1048576);
  for (size_t off = 0; off < outgoing.size(); off += 1048576) {
    connection->Send(new SharedBuffer(reinterpret_cast<const unsigned char*>(outgoing.data()) + off, 1048576));
  }
  ASSERT_GT(connection->queued_bytes(), ProxyConnection::kSendQueueHighWater);

  // The read that was already waiting completes; no further read starts.
  peer->Write("first");
  ASSERT_TRUE(reads.WaitForSize(5));
  peer->Write("second");
  EXPECT_FALSE(reads.WaitForSize(11, 300ms));

  // Once the peer takes its data, reading resumes and nothing was lost.
  EXPECT_TRUE(peer->Read(outgoing.size()) == outgoing);
  ASSERT_TRUE(reads.WaitForSize(11));
  std::lock_guard<std::mutex> lock(reads.mutex);
  EXPECT_EQ(reads.bytes, "firstsecond");
}

TEST_F(ProxyTest, StreamRelaysBothWaysAndEndsTheCallOnEof) {
  std::unique_ptr<Peer> peer;
  auto connection = boost::make_shared<ProxyConnection>(3);
  connection->Accept(AcceptOne("relay.sock", peer));
  auto stream = boost::make_shared<ProxyStream>("ProxyTestStream[3]");
  std::promise<error_code> closed;
  stream->SetOnClose([&closed](const error_code& ec) { closed.set_value(ec); });
  auto record = std::make_shared<CallRecord>();
  stream->SetConnection(connection);
  stream->SetCallHandle(new RecordingHandle(record));
  EXPECT_EQ(stream->state(), ProxyStream::State::ACTIVE);

  peer->Write("to the call");
  EXPECT_TRUE(record->WaitFor([&] { return record->sent == "to the call"; }));
  stream->Process(Chunk("to the peer"));
  EXPECT_EQ(peer->Read(11), "to the peer");

  peer->ShutdownWrite();
  auto future = closed.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), boost::asio::error::eof);
  std::lock_guard<std::mutex> lock(record->mutex);
  EXPECT_EQ(record->ends, std::vector<int32_t>{0});
  EXPECT_EQ(stream->state(), ProxyStream::State::INACTIVE);
}

TEST_F(ProxyTest, StreamRefusesMessagesWithoutData) {
  for (const StreamMsg& bad : {StreamMsg(), Chunk("")}) {
    std::unique_ptr<Peer> peer;
    auto connection = boost::make_shared<ProxyConnection>(4);
    connection->Accept(AcceptOne("bad" + std::to_string(bad.has_payload()) + ".sock", peer));
    auto stream = boost::make_shared<ProxyStream>("ProxyTestStream[4]");
    auto record = std::make_shared<CallRecord>();
    stream->SetConnection(connection);
    stream->SetCallHandle(new RecordingHandle(record));
    stream->Process(bad);
    std::lock_guard<std::mutex> lock(record->mutex);
    EXPECT_EQ(record->ends, std::vector<int32_t>{rpc::Status::INVALID_ARGUMENT});
  }
}

class TestSet : public ProxyBase {
 public:
  TestSet() : ProxyBase("TestSet") {}
  void Put(uint32_t id, const boost::shared_ptr<ProxyStream>& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[id] = stream;
  }
};

TEST_F(ProxyTest, ResetEndsOpenCallsAndClosesConnectionsWithoutCloseHandlers) {
  std::unique_ptr<Peer> peer;
  auto connection = boost::make_shared<ProxyConnection>(5);
  connection->Accept(AcceptOne("reset.sock", peer));
  auto record = std::make_shared<CallRecord>();
  TestSet set;
  {
    auto stream = boost::make_shared<ProxyStream>("ProxyTestStream[5]");
    stream->SetOnClose([](const error_code&) { ADD_FAILURE() << "close handler ran"; });
    stream->SetConnection(connection);
    stream->SetCallHandle(new RecordingHandle(record));
    set.Put(5, stream);
  }
  set.Reset();
  EXPECT_EQ(set.stream_count(), 0u);
  EXPECT_TRUE(peer->SeesEof());
  std::lock_guard<std::mutex> lock(record->mutex);
  EXPECT_EQ(record->ends, std::vector<int32_t>{rpc::Status::INTERNAL});
}

TEST_F(ProxyTest, BackendEndsCallsWhoseDestinationFailsAndRefusesWhenStopped) {
  // A transport that is shut down makes no connections at all.
  net::AsioOznNetProvider closed(*dispatcher_, *dispatcher_, *timers_, registry_);
  closed.Shutdown();
  struct Case {
    net::Transport& transport;
    const char* destination;
    int32_t end;
  };
  const Case cases[] = {
      // The stream closes while it is being set up, under the set's lock.
      {closed.transport(), "unix:///nonexistent/ozn-proxy.sock", rpc::Status::UNAVAILABLE},
      // The connection is made but refused: ABORTED, or UNAVAILABLE when the
      // refusal comes before the call is attached.
      {transport(), "unix:///nonexistent/ozn-proxy.sock", rpc::Status::ABORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    ProxyBackend backend(c.transport, ProxyBackend::Options{net::Endpoint(c.destination)});
    auto* service = static_cast<ProxyBackend::impl*>(backend.service());
    auto record = std::make_shared<CallRecord>();
    rpc::CallObserver<StreamMsg>* observer = service->Stream(nullptr, new RecordingHandle(record));
    ASSERT_NE(observer, nullptr);
    EXPECT_TRUE(record->WaitFor([&] { return !record->ends.empty(); }));
    ASSERT_EQ(record->ends.size(), 1u);
    if (c.end == rpc::Status::ABORTED) {
      EXPECT_TRUE(record->ends[0] == rpc::Status::ABORTED || record->ends[0] == rpc::Status::UNAVAILABLE);
    } else {
      EXPECT_EQ(record->ends[0], c.end);
    }
    ozn::testing::Eventually([&] { return backend.stream_count() == 0; });
    EXPECT_EQ(backend.stream_count(), 0u);
    observer->CallStatus(rpc::Status(rpc::Status::UNAVAILABLE));

    service->Stop();
    auto refused = std::make_shared<CallRecord>();
    EXPECT_EQ(service->Stream(nullptr, new RecordingHandle(refused)), nullptr);
    EXPECT_EQ(refused->ends, std::vector<int32_t>{rpc::Status::UNAVAILABLE});
  }
}

// A transport that reaches nothing: every stub creation fails.
class NoChannels : public rpc::ChannelFactory {
 public:
  boost::shared_ptr<rpc::Channel> NewClientChannel(const std::string&, const std::string&,
                                                   const boost::shared_ptr<rpc::Connection>&, uint64_t,
                                                   rpc::ChannelPriority) override {
    return nullptr;
  }
  boost::shared_ptr<rpc::Channel> NewServerChannel(const std::string&, const std::string&, const boost::uuids::uuid&,
                                                   const boost::shared_ptr<rpc::Connection>&, uint64_t,
                                                   rpc::ChannelPriority) override {
    return nullptr;
  }
};

TEST_F(ProxyTest, FrontendClosesConnectionsWhoseStubCannotBeCreated) {
  NoChannels channels;
  Dispatcher& dispatcher = *dispatcher_;
  rpc::StubFactory stubs(
      [&dispatcher](const net::Endpoint&, const rpc::connection_handler& handler) {
        dispatcher.Post([handler] { handler(error_code(ECONNREFUSED, boost::system::generic_category()), nullptr); });
      },
      channels, *dispatcher_, *timers_);
  ProxyFrontend frontend(transport(), stubs, *dispatcher_);
  frontend.Start(net::Endpoint("unix://" + Path("front.sock")), net::Endpoint("tcp://127.0.0.1:1"));
  Peer peer(Path("front.sock"));
  ASSERT_TRUE(peer.connected());
  EXPECT_TRUE(peer.SeesEof());
  ozn::testing::Eventually([&] { return frontend.stream_count() == 0; });
  EXPECT_EQ(frontend.stream_count(), 0u);
}

}  // namespace
}  // namespace ozn::proxy
