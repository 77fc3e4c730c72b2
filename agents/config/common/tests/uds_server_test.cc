// The Unix-socket server and its framed connections against real clients on
// a socket in a temporary folder. Frames: a 4-byte little-endian payload
// length, then the payload.
#include "agents/config/common/tests/length_connection.h"
#include "agents/config/common/uds_server.h"

#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace {

using ozn::testing::Eventually;

using Common::testing::LengthConnection;

// The length is copied in the host's byte order, just as LengthConnection reads it back, so the
// two agree on a little-endian machine. "echo" becomes 8 bytes.
std::string Frame(const std::string& payload) {
  uint32_t length = static_cast<uint32_t>(payload.size());
  return std::string(reinterpret_cast<const char*>(&length), 4) + payload;
}

struct Event {
  uint64_t id;
  bool up;
};

// Collects notices on the io thread while the test thread polls the counts, so `mu` guards both
// vectors. A test that reads them directly has to take `mu` itself.
class Recorder : public Common::UdsConnectionListener {
 public:
  void OnConnectionNotify(const uint64_t& id, bool up) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back({id, up});
  }
  void OnDataReceived(const uint64_t& id, const char* data, size_t length) override {
    std::function<void(uint64_t, const std::string&)> hook;
    {
      std::lock_guard<std::mutex> g(mu);
      frames.emplace_back(id, std::string(data, length));
      // Copied under the lock but called after its release, so a hook that calls the server can
      // cause further notices without `mu` being locked twice on one thread.
      hook = on_frame;
    }
    if (hook) hook(id, std::string(data, length));
  }
  size_t Count(bool up) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (const Event& e : events) n += e.up == up;
    return n;
  }
  size_t FrameCount() {
    std::lock_guard<std::mutex> g(mu);
    return frames.size();
  }
  std::function<void(uint64_t, const std::string&)> on_frame;
  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::pair<uint64_t, std::string>> frames;
};

// A blocking client socket.
class Client {
 public:
  // A failed connect does not stop the test here; it shows in connected().
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure was zeroed and the last byte is left alone, so the path stays terminated even
    // when it is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Reads give up after 20 seconds, so a missing reply fails the test instead of hanging it.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  void Write(const std::string& bytes) {
    size_t done = 0;
    // A write may take only part of the bytes, so this goes on from where the last one stopped. A
    // failed assertion leaves this function only, not the calling test.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  // Exactly `n` bytes, or fewer when the server closes first.
  std::string Read(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      // Covers the end of the stream, an error and the receive timeout alike; the caller notices
      // by the short result.
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  bool ClosedByPeer() {
    char c;
    // Only a result of 0 means end of stream. A timeout gives -1 and unread data gives 1, so all
    // replies must be read before this is asked.
    return ::read(fd_, &c, 1) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Runs the server's io on a separate thread once StartServer is called; a test that skips it can
// run io_ on its own thread.
class UdsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Common::TcpServer::logger_ = [this](int level, const char* text) {
      std::lock_guard<std::mutex> g(log_mu_);
      log_.emplace_back(level, text);
    };
    path_ = dir_.file("run/sock");
    server_ = std::make_shared<Common::UdsServer>(
        io_, boost::asio::local::stream_protocol::endpoint(path_), 1, &lock_,
        [this](boost::asio::io_context& io, Common::UdsEndPoint* end_point, std::recursive_mutex* lock) {
          auto c = std::make_shared<LengthConnection>(io, end_point, lock);
          std::lock_guard<std::mutex> g(made_mu_);
          // Keeping a reference lets a test inspect a connection's buffer even after the server
          // has dropped it.
          made_.push_back(c);
          return c;
        });
    listener_ = std::make_shared<Recorder>();
    server_->AddListener(listener_);
  }
  void StartServer() {
    server_->Start();
    // Without the guard, run() would return as soon as no operation was pending.
    guard_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Not joinable when the test never started the thread or has already joined it. Otherwise the
    // order matters: stopping the server ends the pending operations, dropping the guard lets
    // run() return, and only then can the join finish.
    if (thread_.joinable()) {
      server_->StopAll(true);
      guard_.reset();
      thread_.join();
    }
    server_.reset();
    // The sink captures this fixture, so it must not outlive it.
    Common::TcpServer::logger_ = nullptr;
  }
  bool Logged(int level, const std::string& part) {
    std::lock_guard<std::mutex> g(log_mu_);
    for (const auto& [l, text] : log_)
      if (l == level && text.find(part) != std::string::npos) return true;
    return false;
  }
  std::shared_ptr<LengthConnection> Made(size_t i) {
    std::lock_guard<std::mutex> g(made_mu_);
    return made_.at(i);
  }

  ozn::testing::TempDir dir_{"uds-server"};
  std::string path_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  // Shared by the server and its connections, which hold plain pointers to it; declared before
  // them so that it is destroyed after them.
  std::recursive_mutex lock_;
  std::shared_ptr<Common::UdsServer> server_;
  std::shared_ptr<Recorder> listener_;
  std::thread thread_;
  std::mutex log_mu_;
  std::vector<std::pair<int, std::string>> log_;
  std::mutex made_mu_;
  // Declared after io_, so the sockets held here are destroyed before the context they belong to.
  std::vector<std::shared_ptr<LengthConnection>> made_;
};

// A plain file sits where the socket belongs, in a folder open to everyone. Starting must replace
// the file and tighten the folder, not just handle a fresh path.
TEST_F(UdsServerTest, StaleFileReplacedAndSocketKeptPrivate) {
  std::filesystem::create_directories(dir_.path() / "run");
  std::ofstream(path_) << "left by an earlier run";
  ::chmod((dir_.path() / "run").c_str(), 0777);
  StartServer();
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  Client c(path_);
  EXPECT_TRUE(c.connected());
  ASSERT_TRUE(Eventually([&] { return listener_->Count(true) == 1; }));
}

TEST_F(UdsServerTest, FramesArriveWholeAndTheBufferGrowsOnce) {
  StartServer();
  Client c(path_);
  ASSERT_TRUE(Eventually([&] { return listener_->Count(true) == 1; }));
  // Empty payload, a frame that needs 8192 bytes of buffer, then small ones
  // in the grown buffer; two frames in one write.
  const std::vector<std::string> payloads = {"", std::string(4996, 'x') + "tail", "abc", "d", "ef"};
  c.Write(Frame(payloads[0]));
  c.Write(Frame(payloads[1]));
  c.Write(Frame(payloads[2]));
  // The reader asks for exact byte counts, so frames that share one write are still delivered one
  // by one.
  c.Write(Frame(payloads[3]) + Frame(payloads[4]));
  ASSERT_TRUE(Eventually([&] { return listener_->FrameCount() == payloads.size(); }));
  std::lock_guard<std::mutex> g(listener_->mu);
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(listener_->frames[i].first, 1u);
    EXPECT_EQ(listener_->frames[i].second, Frame(payloads[i])) << i;
  }
  // The largest frame takes 4 + 5000 = 5004 bytes, so 1024 doubles three times to 8192, and the
  // small frames after it leave that size alone.
  EXPECT_EQ(Made(0)->buffer_capacity(), 8192u);
}

TEST_F(UdsServerTest, IdsInOrderOneDownPerConnection) {
  StartServer();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(path_));
    // Waiting for each connection before opening the next ties clients[i] to id i + 1, which the
    // checks below depend on.
    ASSERT_TRUE(Eventually([&] { return listener_->Count(true) == static_cast<size_t>(i + 1); }));
  }
  {
    std::lock_guard<std::mutex> g(listener_->mu);
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(listener_->events[i].id, i + 1);
  }
  clients[1]->Close();
  // Both conditions are polled together because the notice and the removal need not become visible
  // at the same moment.
  ASSERT_TRUE(Eventually([&] { return listener_->Count(false) == 1 && server_->connection_count() == 2; }));
  EXPECT_TRUE(Logged(3, "read error"));
  // Connection 2 is already gone, so this must only log a warning and give no second down notice.
  server_->StopConnection(2);
  EXPECT_TRUE(Logged(3, "UdsServer(" + path_ + "):Stop, cannot find 2"));

  server_->StopConnection(3);
  EXPECT_TRUE(clients[2]->ClosedByPeer());
  ASSERT_TRUE(Eventually([&] { return listener_->Count(false) == 2 && server_->connection_count() == 1; }));
  std::lock_guard<std::mutex> g(listener_->mu);
  EXPECT_EQ(listener_->events.back().id, 3u);
  EXPECT_FALSE(listener_->events.back().up);
}

TEST_F(UdsServerTest, QueuedAndBlockingWritesInOrder) {
  StartServer();
  Client c(path_);
  ASSERT_TRUE(Eventually([&] { return server_->connection_count() == 1; }));
  const std::string big(300000, 'b');  // more than the socket holds: completions chain the queue
  server_->SendTo(1, big.data(), big.size());
  server_->SendTo(1, "two", 3);
  server_->SendTo(1, "three", 5);
  // No connection has id 9; the exact comparison below also shows that these bytes did not go to
  // client 1.
  server_->SendTo(9, "nobody", 6);
  // The extra 8 bytes are "two" and "three".
  EXPECT_EQ(c.Read(big.size() + 8), big + "twothree");
  // Comes after the client has read everything queued, so no earlier bytes are left to mix with
  // it.
  server_->SyncWriteTo(1, "sync", 4);
  EXPECT_EQ(c.Read(4), "sync");
}

TEST_F(UdsServerTest, OversizedAnnouncementClosesTheConnection) {
  StartServer();
  Client c(path_);
  ASSERT_TRUE(Eventually([&] { return server_->connection_count() == 1; }));
  // As a length this is 4294967280, far above the default limit of 16777216. Only the header is
  // sent, so the close has to follow from the announcement alone.
  uint32_t huge = 0xfffffff0u;
  c.Write(std::string(reinterpret_cast<const char*>(&huge), 4));
  EXPECT_TRUE(c.ClosedByPeer());
  ASSERT_TRUE(Eventually([&] { return listener_->Count(false) == 1 && server_->connection_count() == 0; }));
  EXPECT_TRUE(Logged(2, "payload size 4294967280 over the limit"));
  EXPECT_EQ(listener_->FrameCount(), 0u);
  // The header read allocated the first 1024 bytes, and the refused payload added nothing.
  EXPECT_EQ(Made(0)->buffer_capacity(), 1024u);
  // The server goes on accepting.
  Client next(path_);
  next.Write(Frame("ok"));
  ASSERT_TRUE(Eventually([&] { return listener_->FrameCount() == 1; }));
}

TEST_F(UdsServerTest, StopAllEndsTheIoThreadAndEveryConnection) {
  StartServer();
  Client a(path_), b(path_);
  ASSERT_TRUE(Eventually([&] { return server_->connection_count() == 2; }));
  server_->StopAll(true);
  // With the guard gone, run() returns once the aborted handlers have finished. After the join the
  // counts are final, so they are checked without polling.
  guard_.reset();
  thread_.join();  // nothing is left pending once the acceptor and the connections are closed
  EXPECT_EQ(listener_->Count(false), 2u);
  EXPECT_EQ(server_->connection_count(), 0u);
  EXPECT_TRUE(a.ClosedByPeer());
  // Closing the acceptor makes its pending accept complete with an error, which is logged as a
  // warning.
  EXPECT_TRUE(Logged(3, "accept error"));
}

TEST_F(UdsServerTest, ListenerCallsBackIntoTheServer) {
  // Set before the io thread starts, because OnDataReceived reads it there. The hook replies, and
  // on "bye" also stops the connection, from inside the data notice.
  listener_->on_frame = [this](uint64_t id, const std::string& frame) {
    server_->SendTo(id, frame.data(), frame.size());
    if (frame == Frame("bye")) server_->StopConnection(id);
  };
  StartServer();
  Client c(path_);
  c.Write(Frame("echo") + Frame("bye"));
  // 15 bytes are the 8 of the "echo" frame and the 7 of "bye", so both replies must arrive before
  // the close.
  EXPECT_EQ(c.Read(15), Frame("echo") + Frame("bye"));
  EXPECT_TRUE(c.ClosedByPeer());
  ASSERT_TRUE(Eventually([&] { return listener_->Count(false) == 1; }));
}

TEST_F(UdsServerTest, ConnectionOutlivingItsServerReachesNothing) {
  // Made directly rather than by the factory, so the server does not hold it and it can outlive
  // the server.
  auto connection = std::make_shared<LengthConnection>(io_, server_.get(), &lock_);
  boost::asio::local::stream_protocol::socket peer(io_);
  boost::asio::local::connect_pair(connection->socket(), peer);
  // Destroys the server before any read has started, so each notice that follows has to find the
  // weak reference expired.
  server_.reset();
  connection->Start();
  boost::asio::write(peer, boost::asio::buffer(Frame("late")));
  // The end of the stream fails the next header read, which ends the chain; with no work guard
  // here, run() then returns by itself.
  peer.close();
  io_.run();  // the frame and the down notice find no server; under ASan a freed one would show
  EXPECT_EQ(listener_->FrameCount(), 0u);
  EXPECT_TRUE(Logged(3, "read error"));
}

}  // namespace
