// Durable write transactions of store-server over RPC, against a peer
// database server on the same machine in the same run and a bare LevelDB
// loop of the same records as the ceiling.
//
// Both servers make every transaction durable (fsync) before answering: the
// store with sync writes, the peer with durable commits. Measured: single-
// object transactions per second from 1 and from 16 clients, and the time of
// one 10,000-object transaction. The peer is skipped when not installed.
//   store_service_bench [seconds per rate, default 3]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include "common/testing/files.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "store/service/tests/store_test_support.h"

namespace {

using namespace ozn::velkdb;
using namespace ozn::velkdb::test;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `one(client, i)` in `clients` threads until the time is up; txn/s.
double Rate(int clients, double seconds, const std::function<bool(int, uint64_t)>& one) {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (uint64_t i = 0; Clock::now() < end; ++i) {
        if (!one(c, i)) {
          failed = true;
          return;
        }
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "a transaction failed\n");
  return static_cast<double>(done) / Seconds(Clock::now() - start);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- the store --------------------------------------------------------------

struct StoreFigures {
  double one = 0, sixteen = 0, big_ms = 0;
};

StoreFigures MeasureStore(const std::string& dir, double seconds) {
  StoreFigures f;
  // The agents' endpoint is TCP on loopback; OZN_BENCH_UNIX measures a Unix socket instead.
  const std::string endpoint = std::getenv("OZN_BENCH_UNIX") != nullptr
                                   ? "unix://" + dir + "/store.sock"
                                   : "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  ServerProcess server(dir + "/store-db", {endpoint}, {"--log_level=2"});
  if (!server.WaitReady()) {
    std::fprintf(stderr, "store-server did not start: %s\n", server.process().err().c_str());
    std::exit(1);
  }
  std::vector<std::unique_ptr<StoreClient>> clients;
  for (int c = 0; c < 16; ++c) clients.push_back(std::make_unique<StoreClient>(endpoint, "cfg-agent"));
  auto put = [&](int c, uint64_t i) {
    const auto object = VrfInfo((static_cast<uint64_t>(c) << 40) | i);
    return clients[c]->Put(PutOf({&object})).ok();
  };
  f.one = Rate(1, seconds, put);
  f.sixteen = Rate(16, seconds, [&](int c, uint64_t i) { return put(c, i + (1ull << 30)); });
  std::vector<double> big;
  for (int round = 0; round < 3; ++round) {
    std::vector<msg::SrClusterVrfInfoMsg> objects;
    for (uint64_t i = 0; i < 10000; ++i) objects.push_back(VrfInfo((static_cast<uint64_t>(round + 100) << 40) | i));
    std::vector<const google::protobuf::Message*> views;
    for (const auto& o : objects) views.push_back(&o);
    const msg::PutRequestMsg request = PutOf(views);
    const auto start = Clock::now();
    if (!clients[0]->Put(request).ok()) std::fprintf(stderr, "10,000-object transaction failed\n");
    big.push_back(Seconds(Clock::now() - start) * 1000);
  }
  f.big_ms = Median(big);
  clients.clear();
  server.process().Kill(SIGTERM);
  server.process().Wait(std::chrono::seconds(30));
  return f;
}

// ---- bare LevelDB -----------------------------------------------------------

// The records one single-object store transaction writes: the object, its
// log units and the transaction id.
StoreFigures MeasureLevelDb(const std::string& dir, double seconds) {
  StoreFigures f;
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(options, dir + "/bare-db", &raw).ok()) return f;
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::WriteOptions sync;
  sync.sync = true;
  const std::string body = VrfInfo(1).SerializeAsString();
  const std::string unit(160, 'u');
  auto txn = [&](leveldb::WriteBatch& batch, uint64_t i, uint64_t objects) {
    for (uint64_t k = 0; k < objects; ++k) batch.Put("o" + std::to_string(i) + "/" + std::to_string(k), body);
    batch.Put("l" + std::to_string(i), std::string(unit.size() + 40 * objects, 'u'));
    batch.Put("t", std::to_string(i));
  };
  std::atomic<uint64_t> next{0};
  auto one = [&](int, uint64_t) {
    leveldb::WriteBatch batch;
    txn(batch, next++, 1);
    return db->Write(sync, &batch).ok();
  };
  f.one = Rate(1, seconds, one);
  f.sixteen = Rate(16, seconds, one);
  std::vector<double> big;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    leveldb::WriteBatch batch;
    txn(batch, 1000000 + static_cast<uint64_t>(round), 10000);
    db->Write(sync, &batch);
    big.push_back(Seconds(Clock::now() - start) * 1000);
  }
  f.big_ms = Median(big);
  return f;
}

// ---- the peer database server ---------------------------------------------

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// One JSON-RPC connection over a Unix socket.
class PeerClient {
 public:
  explicit PeerClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    for (int i = 0; i < 200; ++i) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~PeerClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends one request and reads messages until the reply to it; false on an
  // error reply or a broken connection.
  bool Call(const std::string& request) {
    if (!SendAll(request)) return false;
    for (;;) {
      std::string message;
      if (!ReadMessage(message)) return false;
      if (message.find("\"method\":\"echo\"") != std::string::npos) {
        std::string reply = message;
        reply.replace(reply.find("\"method\":\"echo\""), 15, "\"result\":[]");
        if (!SendAll(reply)) return false;
        continue;
      }
      return message.find("\"error\":null") != std::string::npos && message.find("\"error\":\"") == std::string::npos &&
             message.find("{\"error\"") == std::string::npos;
    }
  }

 private:
  bool SendAll(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // One top-level JSON object.
  bool ReadMessage(std::string& out) {
    int depth = 0;
    bool in_string = false, escape = false, started = false;
    for (;;) {
      if (pos_ == buffer_.size()) {
        buffer_.resize(65536);
        const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (n <= 0) return false;
        buffer_.resize(static_cast<size_t>(n));
        pos_ = 0;
      }
      const char c = buffer_[pos_++];
      if (!started && c != '{') continue;
      started = true;
      out += c;
      if (in_string) {
        if (escape) {
          escape = false;
        } else if (c == '\\') {
          escape = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') in_string = true;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
  }

  int fd_ = -1;
  std::string buffer_;
  size_t pos_ = 0;
};

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool MeasurePeer(const std::string& dir, double seconds, StoreFigures& f) {
  const std::string server = FindProgram("ovsdb-server"), tool = FindProgram("ovsdb-tool");
  if (server.empty() || tool.empty()) return false;
  const std::string schema = dir + "/bench.ovsschema", db = dir + "/peer.db", sock = dir + "/peer.sock";
  ozn::testing::WriteFile(schema,
                          R"({"name":"Bench","version":"1.0.0","tables":{"Obj":{"columns":{)"
                          R"("name":{"type":"string"},"body":{"type":"string"}}}}})");
  if (!ozn::testing::RunProcess({tool, "create", db, schema}).ok()) return false;
  ozn::testing::Subprocess peer({server, db, "--remote=punix:" + sock, "--unixctl=" + dir + "/peer.ctl",
                                 "--no-chdir", "--log-file=" + dir + "/peer.log", "-vconsole:off"});
  std::vector<std::unique_ptr<PeerClient>> clients;
  for (int c = 0; c < 16; ++c) {
    clients.push_back(std::make_unique<PeerClient>(sock));
    if (!clients.back()->ok()) return false;
  }
  // The same bytes as the store's object body, as text.
  const std::string body = Hex(VrfInfo(1).SerializeAsString());
  auto row = [&](const std::string& name) {
    return R"({"op":"insert","table":"Obj","row":{"name":")" + name + R"(","body":")" + body + R"("}})";
  };
  auto transact = [&](const std::string& ops, uint64_t id) {
    return R"({"method":"transact","params":["Bench",)" + ops + R"(,{"op":"commit","durable":true}],"id":)" +
           std::to_string(id) + "}";
  };
  auto one = [&](int c, uint64_t i) {
    const std::string name = std::to_string(c) + "-" + std::to_string(i);
    return clients[c]->Call(transact(row(name), i));
  };
  f.one = Rate(1, seconds, one);
  f.sixteen = Rate(16, seconds, [&](int c, uint64_t i) { return one(c, i + (1ull << 30)); });
  std::vector<double> big;
  for (int round = 0; round < 3; ++round) {
    std::string ops;
    for (int i = 0; i < 10000; ++i) {
      if (i) ops += ",";
      ops += row("big-" + std::to_string(round) + "-" + std::to_string(i));
    }
    const auto start = Clock::now();
    if (!clients[0]->Call(transact(ops, 999999))) std::fprintf(stderr, "peer 10,000-row transaction failed\n");
    big.push_back(Seconds(Clock::now() - start) * 1000);
  }
  f.big_ms = Median(big);
  clients.clear();
  peer.Kill(SIGTERM);
  peer.Wait(std::chrono::seconds(10));
  return true;
}

void Print(const char* name, const StoreFigures& f) {
  std::printf("%-10s 1 client %8.0f txn/s   16 clients %8.0f txn/s   10,000 objects %8.1f ms\n", name, f.one,
              f.sixteen, f.big_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  ozn::testing::TempDir dir("store_write_bench");
  const std::string path = dir.path().string();
  const StoreFigures store = MeasureStore(path, seconds);
  const StoreFigures bare = MeasureLevelDb(path, seconds);
  StoreFigures peer;
  const bool have_peer = MeasurePeer(path, seconds, peer);
  std::printf("durable (fsync before the answer) transactions, same machine, same run\n");
  Print("store", store);
  Print("leveldb", bare);
  if (have_peer) {
    Print("peer", peer);
    std::printf("store / peer: 1 client %.2f, 16 clients %.2f, 10,000 objects %.2f (time ratio, lower is better)\n",
                store.one / peer.one, store.sixteen / peer.sixteen, store.big_ms / peer.big_ms);
  } else {
    std::printf("peer database server not installed: comparison skipped\n");
  }
  std::printf("store / leveldb: 1 client %.2f, 16 clients %.2f\n", store.one / bare.one, store.sixteen / bare.sixteen);
  return 0;
}
