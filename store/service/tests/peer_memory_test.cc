// What peers can make store-server hold, each attack played against the
// real program while its peak memory (VmHWM, reset before the attack) is
// watched and a healthy client's health echo must keep answering: answers
// to peers that never read, on one connection and on many, bodies sent in
// part, and the peers that hold something others might wait for.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "rpc/core/tests/raw_peer.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/velkdb/velkdb_schema_host.pb.h"

namespace ozn::velkdb {
namespace {

namespace msg = talvor::ozn::velkdb;
using namespace std::chrono_literals;
using rpc::RpcFrame;
using Socket = boost::asio::ip::tcp::socket;

constexpr size_t kObjects = 40;
constexpr size_t kObjectBytes = 1 << 20;
constexpr size_t kMiB = 1 << 20;
constexpr char kService[] = "talvor.ozn.velkdb.VelkDb";

msg::RealizedHostConfigMsg Big(uint64_t n) {
  msg::RealizedHostConfigMsg object;
  object.mutable_id()->set_left(n);
  object.mutable_id()->set_right(n + 1);
  object.set_config_version(std::string(kObjectBytes, static_cast<char>('a' + n % 26)));
  return object;
}

std::string ProcStatus(pid_t pid, const char* field) {
  std::istringstream status(ozn::testing::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return line.substr(std::strlen(field));
  }
  return "";
}

// Peak resident bytes of `pid` since the last ResetPeak.
size_t PeakBytes(pid_t pid) { return std::stoul(ProcStatus(pid, "VmHWM:")) * 1024; }
size_t ResidentBytes(pid_t pid) { return std::stoul(ProcStatus(pid, "VmRSS:")) * 1024; }
void ResetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
}

msg::GetRequestMsg WholeType() {
  msg::GetRequestMsg request;
  request.add_object()->set_object_type(msg::REALIZED_HOST_CONFIG);
  return request;
}

msg::QueryRequestMsg Everything() {
  msg::QueryRequestMsg request;
  msg::StatementMsg* statement = request.mutable_object();
  statement->set_object_type(msg::REALIZED_HOST_CONFIG);
  statement->add_where()->set_op_msg("");
  statement->mutable_where(0)->set_value("");
  return request;
}

msg::MonitorRequestMsg WatchAll(int n) {
  msg::MonitorRequestMsg request;
  request.set_monitor_request_id("silent-" + std::to_string(n));
  request.add_statement()->mutable_object()->set_object_type(msg::REALIZED_HOST_CONFIG);
  return request;
}

class PeerMemory : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& extra = {}) {
    endpoint_ = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
    // Freed blocks are used again at once, as the plain build's allocator
    // does: a sanitizer's quarantine would keep every answer sent.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
    server_ = std::make_unique<test::ServerProcess>(db_, std::vector<std::string>{endpoint_}, extra,
                                                    std::vector<std::pair<std::string, std::string>>{{"ASAN_OPTIONS", asan}});
    ASSERT_TRUE(server_->WaitReady()) << server_->process().err();
    test::StoreClient writer(endpoint_, "cfg-agent");
    for (uint64_t i = 0; i < kObjects; ++i) {
      const msg::RealizedHostConfigMsg object = Big(i);
      ASSERT_TRUE(writer.Put(test::PutOf({&object}, false)).ok());
    }
    healthy_ = std::make_unique<test::StoreClient>(endpoint_, "ops-agent");
    ASSERT_TRUE(healthy_->Echo("up").ok());
  }

  pid_t pid() { return server_->process().pid(); }

  // A connection that reads nothing: what the server sends it fills the
  // socket's buffers and then stays with the server.
  Socket Silent() {
    Socket s(io_);
    s.open(boost::asio::ip::tcp::v4());
    s.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    s.connect({boost::asio::ip::make_address("127.0.0.1"), net::Endpoint(endpoint_).port()});
    return s;
  }

  // `calls` calls of `method` with `request` on one new silent connection.
  Socket Calls(const std::string& method, const google::protobuf::Message& request, int calls, int first_id = 1) {
    boost::uuids::uuid id{};
    id.data[0] = 0x7a;
    std::string bytes;
    for (const std::string& f : rpc::testing::StreamStart(RpcFrame::FrameFormat::VERSION_2, id, kService)) bytes += f;
    for (int i = 0; i < calls; ++i) {
      bytes += rpc::testing::CallFrame(RpcFrame::FrameFormat::VERSION_2, id, static_cast<uint64_t>(first_id + i),
                                       std::string(kService) + "/" + method, "cfg-agent", request);
    }
    Socket s = Silent();
    boost::asio::write(s, boost::asio::buffer(bytes));
    return s;
  }

  // The healthy client's echo answers at once, again and again, while the
  // attack lasts; what the server held at its peak meanwhile, above what it
  // held before.
  size_t PeakDuring(const std::function<void(std::vector<Socket>&)>& attack) {
    const size_t before = ResidentBytes(pid());
    ResetPeak(pid());
    std::vector<Socket> peers;
    attack(peers);
    for (int i = 0; i < 10; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(healthy_->Echo("ping " + std::to_string(i), 5s).ok()) << "echo " << i;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "echo " << i;
      std::this_thread::sleep_for(300ms);
    }
    const size_t peak = PeakBytes(pid());
    EXPECT_TRUE(server_->process().running());
    return peak > before ? peak - before : 0;
  }

  ozn::testing::TempDir dir_{"store_peer_memory"};
  std::string db_ = (dir_.path() / "db").string();
  std::string endpoint_;
  std::unique_ptr<test::ServerProcess> server_;
  std::unique_ptr<test::StoreClient> healthy_;
  boost::asio::io_context io_;
};

// 40 objects of a mebibyte, asked for whole (or the log that wrote them) by
// peers that never read: each answer is read as its stream takes it, so the server holds about a batch
// per connection, however many calls, connections or monitors ask.
TEST_F(PeerMemory, AnswersToPeersThatNeverReadStayWithTheServersBound) {
  ozn::testing::ScopedLoggerLevel quiet(ozn::OZN_FATAL);
  Start();
  const size_t whole = kObjects * kObjectBytes;
  struct Case {
    const char* name;
    std::function<void(std::vector<Socket>&)> attack;
  } cases[] = {
      {"20 Get calls on one connection", [&](std::vector<Socket>& peers) { peers.push_back(Calls("Get", WholeType(), 20)); }},
      {"20 Query calls on one connection",
       [&](std::vector<Socket>& peers) { peers.push_back(Calls("Query", Everything(), 20)); }},
      {"20 GetTransactionLogs calls on one connection",
       [&](std::vector<Socket>& peers) {
         peers.push_back(Calls("GetTransactionLogs", msg::GetTransactionLogsRequestMsg(), 20));
       }},
      {"8 connections of 5 Get calls",
       [&](std::vector<Socket>& peers) {
         for (int i = 0; i < 8; ++i) peers.push_back(Calls("Get", WholeType(), 5));
       }},
      {"20 monitors on one connection",
       [&](std::vector<Socket>& peers) {
         boost::uuids::uuid id{};
         id.data[0] = 0x7a;
         std::string bytes;
         for (const std::string& f : rpc::testing::StreamStart(RpcFrame::FrameFormat::VERSION_2, id, kService)) {
           bytes += f;
         }
         for (int i = 0; i < 20; ++i) {
           bytes += rpc::testing::CallFrame(RpcFrame::FrameFormat::VERSION_2, id, static_cast<uint64_t>(i + 1),
                                            std::string(kService) + "/Monitor", "cfg-agent", WatchAll(i));
         }
         peers.push_back(Silent());
         boost::asio::write(peers.back(), boost::asio::buffer(bytes));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t peak = PeakDuring(c.attack);
    std::cout << c.name << ": peak +" << peak / kMiB << " MiB" << std::endl;
    // Well below one whole answer, let alone one per call.
    EXPECT_LT(peak, whole) << peak / kMiB << " MiB";
  }
  // A peer that reads gets the whole of each answer, batch after batch as
  // it takes them.
  std::vector<msg::GetResponseMsg> got;
  ASSERT_TRUE(healthy_->Call(&msg::VelkDb::Stub::Get, WholeType(), &got).ok());
  size_t objects = 0;
  for (const auto& batch : got) objects += batch.object_size();
  EXPECT_EQ(objects, kObjects);
  std::vector<msg::QueryResponseMsg> selected;
  ASSERT_TRUE(healthy_->Call(&msg::VelkDb::Stub::Query, Everything(), &selected).ok());
  objects = 0;
  for (const auto& batch : selected) objects += batch.object_size();
  EXPECT_EQ(objects, kObjects);
  std::vector<msg::TransactionLogUnitMsg> units;
  ASSERT_TRUE(test::StoreClient(endpoint_, "cfg-agent").TransactionLog(units).ok());
  size_t logged = 0;
  for (const auto& unit : units) logged += unit.ByteSizeLong();
  // The log keeps the latest transactions: several responses of them.
  EXPECT_GT(logged, 4 * kMiB);
}

// Bodies announced at 64 MiB and sent in part on twenty connections: what
// they hold together stays within the server's budget for peers, the
// connections past it are closed.
TEST_F(PeerMemory, BodiesSentInPartStayWithinTheBudget) {
  ozn::testing::ScopedLoggerLevel quiet(ozn::OZN_FATAL);
  constexpr size_t kBudget = 64 * kMiB;
  Start({"--max_peer_bytes=" + std::to_string(kBudget)});
  const std::string part = rpc::testing::HeaderAnnouncing(64u << 20) + std::string(16 * kMiB, 'p');
  const size_t peak = PeakDuring([&](std::vector<Socket>& peers) {
    boost::uuids::uuid id{};
    const std::vector<std::string> start = rpc::testing::StreamStart(RpcFrame::FrameFormat::VERSION_2, id, kService);
    for (int i = 0; i < 20; ++i) {
      peers.push_back(Silent());
      boost::system::error_code ec;
      boost::asio::write(peers.back(), boost::asio::buffer(start[0] + part), ec);
    }
  });
  std::cout << "20 bodies of 16 of 64 MiB: peak +" << peak / kMiB << " MiB" << std::endl;
  EXPECT_LT(peak, kBudget + 32 * kMiB) << peak / kMiB << " MiB";
}

// What one peer holds that others might wait for: a stream opened and a
// frame of it sent in part, a monitor that stops reading in the middle of a
// large transaction, a write stream never ended; and one connection more
// than the listener keeps. None of them stalls the server.
TEST_F(PeerMemory, NoPeerStallsTheOthers) {
  ozn::testing::ScopedLoggerLevel quiet(ozn::OZN_FATAL);
  Start({"--max_connections=16"});
  PeakDuring([&](std::vector<Socket>& peers) {
    boost::uuids::uuid id{};
    id.data[0] = 0x51;
    std::string half;
    for (const std::string& f : rpc::testing::StreamStart(RpcFrame::FrameFormat::VERSION_2, id, kService)) half += f;
    const std::string get =
        rpc::testing::CallFrame(RpcFrame::FrameFormat::VERSION_2, id, 1, std::string(kService) + "/Get", "cfg-agent",
                                WholeType());
    half += get.substr(0, get.size() / 2);
    peers.push_back(Silent());
    boost::asio::write(peers.back(), boost::asio::buffer(half));

    peers.push_back(Calls("Monitor", WatchAll(0), 1));
    // A transaction larger than what the monitor's connection takes.
    test::StoreClient writer(endpoint_, "cfg-agent");
    std::vector<msg::RealizedHostConfigMsg> objects;
    std::vector<const google::protobuf::Message*> changed;
    for (uint64_t i = 0; i < 16; ++i) objects.push_back(Big(100 + i));
    for (const auto& object : objects) changed.push_back(&object);
    EXPECT_TRUE(writer.Put(test::PutOf(changed, false)).ok());

    const msg::RealizedHostConfigMsg one = Big(200);
    peers.push_back(Calls("Put", test::PutOf({&one}, false), 1));

    // Connections past the listener's bound are closed as they come.
    std::vector<Socket> crowd;
    for (int i = 0; i < 20; ++i) crowd.push_back(Silent());
    size_t closed = 0;
    ozn::testing::Eventually([&] {
      closed = 0;
      for (Socket& s : crowd) {
        s.non_blocking(true);
        char byte;
        boost::system::error_code ec;
        s.read_some(boost::asio::buffer(&byte, 1), ec);
        closed += ec && ec != boost::asio::error::would_block;
      }
      return closed >= 20 + peers.size() + 1 - 16;
    });
    EXPECT_GE(closed, 20 + peers.size() + 1 - 16);
    for (Socket& s : crowd) peers.push_back(std::move(s));
  });
}

}  // namespace
}  // namespace ozn::velkdb
