// Durable write transactions of store-server over RPC, against a peer
// database server on the same machine in the same run and a bare LevelDB
// loop of the same records as the ceiling.
//
// Both servers make every transaction durable (fsync) before answering: the
// store with sync writes, the peer with durable commits. Measured: single-
// object transactions per second from 1 and from 16 clients, and the time of
// one 10,000-object transaction, with the CPU time the server's threads
// spent on it (from the scheduler's account, which a loaded machine leaves
// steadier than the wall clock). The peer is skipped when not installed.
// "store" issues each transaction from the bench's own thread and waits for
// it; "store-d" issues them from the client's dispatcher, as daemons do.
//
// The disk's sync rate drifts from second to second on a shared machine, so
// the three run side by side and are measured in alternating short slices;
// each figure sums its slices (the 10,000-object times are medians).
//   store_service_bench [seconds per figure, default 6]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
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
#include "store/service/bench/peer_client.h"
#include "store/service/tests/store_test_support.h"

namespace {

using ozn::velkdb::bench::FindProgram;
using ozn::velkdb::bench::PeerClient;

using namespace ozn::velkdb;
using namespace ozn::velkdb::test;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One system under test: a single-object durable transaction by client `c`
// (its `i`-th), and one 10,000-object durable transaction. A system with
// `run` issues the transactions itself: clients 0..n-1 until the time given,
// the number done, or -1 on a failure.
struct System {
  const char* name = "";
  std::function<bool(int, uint64_t)> one;
  std::function<int64_t(int, Clock::time_point)> run;
  std::function<bool(int)> big;
  uint64_t done[2] = {0, 0};
  double seconds[2] = {0, 0};
  std::vector<double> big_ms;
  // The server's CPU time per 10,000-object transaction, where it runs apart.
  pid_t pid = 0;
  std::vector<double> big_cpu_ms;
  double rate(int k) const { return seconds[k] > 0 ? static_cast<double>(done[k]) / seconds[k] : 0; }
};

// `clients` threads run `system.one` until the slice is over.
void Slice(System& system, int k, int clients, double seconds) {
  std::atomic<uint64_t> done{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  static std::atomic<uint64_t> serial{0};
  if (system.run) {
    const int64_t n = system.run(clients, end);
    if (n < 0) std::fprintf(stderr, "%s: a transaction failed\n", system.name);
    system.done[k] += static_cast<uint64_t>(std::max<int64_t>(n, 0));
    system.seconds[k] += Seconds(Clock::now() - start);
    return;
  }
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (Clock::now() < end) {
        if (!system.one(c, serial++)) {
          std::fprintf(stderr, "%s: a transaction failed\n", system.name);
          return;
        }
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  system.done[k] += done;
  system.seconds[k] += Seconds(Clock::now() - start);
}

// CPU time of every thread of a process so far, in ms.
double ProcessCpuMs(pid_t pid) {
  double ns = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e6;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// As a daemon writes: each transaction is started on the client's own
// dispatcher, the next from the answer to the one before, so no other thread
// is woken for it.
class ChainedPuts : public ozn::rpc::CallObserver<msg::PutResponseMsg> {
 public:
  ChainedPuts(StoreClient& client, std::atomic<uint64_t>& serial, Clock::time_point end)
      : client_(client), serial_(serial), end_(end) {}

  // -1 when a transaction failed or the client is not connected.
  int64_t Run() {
    if (client_.stub() == nullptr) return -1;
    client_.provider().dispatcher().Post([this] { Issue(); });
    std::future<void> over = over_.get_future();
    if (over.wait_until(end_ + std::chrono::seconds(30)) != std::future_status::ready) return -1;
    // The last call's handle goes on the dispatcher that made it.
    std::promise<void> dropped;
    client_.provider().dispatcher().Post([this, &dropped] {
      handle_.reset();
      previous_.reset();
      dropped.set_value();
    });
    dropped.get_future().wait();
    return failed_ ? -1 : static_cast<int64_t>(done_);
  }

  void Next(const msg::PutResponseMsg&) override {}
  void CallStatus(const ozn::rpc::Status& status) override {
    if (!status.ok()) {
      failed_ = true;
      over_.set_value();
      return;
    }
    ++done_;
    if (Clock::now() < end_) {
      Issue();
    } else {
      over_.set_value();
    }
  }

 private:
  void Issue() {
    const auto object = VrfInfo(serial_++);
    ozn::rpc::ClientContext context;
    context.client_id = client_.client_id();
    // The answering call is still on the stack: its handle is let go one turn later.
    previous_ = std::move(handle_);
    handle_ = client_.stub()->Put(context, this);
    handle_->writer()->Last(PutOf({&object}));
  }

  StoreClient& client_;
  std::atomic<uint64_t>& serial_;
  const Clock::time_point end_;
  boost::intrusive_ptr<ozn::rpc::CallHandle<msg::PutRequestMsg>> handle_, previous_;
  uint64_t done_ = 0;
  bool failed_ = false;
  std::promise<void> over_;
};

// ---- the peer database server ---------------------------------------------

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void Print(const System& s) {
  std::printf("%-8s 1 client %8.0f txn/s   16 clients %8.0f txn/s", s.name, s.rate(0), s.rate(1));
  if (s.big_ms.empty()) {
    std::printf("\n");
  } else if (s.big_cpu_ms.empty()) {
    std::printf("   10,000 objects %8.1f ms\n", Median(s.big_ms));
  } else {
    std::printf("   10,000 objects %8.1f ms (server CPU %6.1f ms)\n", Median(s.big_ms), Median(s.big_cpu_ms));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
  ozn::testing::TempDir dir("store_write_bench");
  const std::string path = dir.path().string();
  std::vector<System*> systems;

  // The store: the program, over TCP on loopback as the agents reach it.
  const std::string endpoint = std::getenv("OZN_BENCH_UNIX") != nullptr
                                   ? "unix://" + path + "/store.sock"
                                   : "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  ServerProcess server(path + "/store-db", {endpoint}, {"--log_level=2"});
  if (!server.WaitReady()) {
    std::fprintf(stderr, "store-server did not start: %s\n", server.process().err().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<StoreClient>> store_clients;
  for (int c = 0; c < 16; ++c) store_clients.push_back(std::make_unique<StoreClient>(endpoint, "cfg-agent"));
  System store;
  store.name = "store";
  store.pid = server.process().pid();
  store.one = [&](int c, uint64_t i) {
    const auto object = VrfInfo(i);
    return store_clients[c]->Put(PutOf({&object})).ok();
  };
  uint64_t big_base = uint64_t{1} << 40;
  store.big = [&](int) {
    std::vector<msg::SrClusterVrfInfoMsg> objects;
    for (uint64_t i = 0; i < 10000; ++i) objects.push_back(VrfInfo(big_base + i));
    big_base += 10000;
    std::vector<const google::protobuf::Message*> views;
    for (const auto& o : objects) views.push_back(&o);
    // Made before the clock starts, as the peer's request text is.
    const std::vector<msg::PutRequestMsg> request{PutOf(views)};
    const double cpu = ProcessCpuMs(store.pid);
    const auto start = Clock::now();
    const bool ok = store_clients[0]->Put(request).ok();
    store.big_ms.push_back(Seconds(Clock::now() - start) * 1000);
    store.big_cpu_ms.push_back(ProcessCpuMs(store.pid) - cpu);
    return ok;
  };
  systems.push_back(&store);

  // The same store and clients, each transaction issued from the client's
  // dispatcher ("store-d"); "store" above issues them from the bench's threads.
  System store_d;
  store_d.name = "store-d";
  std::atomic<uint64_t> chained_serial{uint64_t{1} << 30};
  store_d.run = [&](int clients, Clock::time_point end) -> int64_t {
    std::vector<std::unique_ptr<ChainedPuts>> chains;
    for (int c = 0; c < clients; ++c) chains.push_back(std::make_unique<ChainedPuts>(*store_clients[c], chained_serial, end));
    std::vector<std::future<int64_t>> results;
    for (auto& chain : chains) results.push_back(std::async(std::launch::async, [&chain] { return chain->Run(); }));
    int64_t total = 0;
    for (auto& result : results) {
      const int64_t n = result.get();
      if (n < 0) return -1;
      total += n;
    }
    return total;
  };
  store_d.big = [](int) { return true; };
  systems.push_back(&store_d);

  // Bare LevelDB writing the records of one store transaction (object, log
  // units, id record) with a sync write, from as many threads as clients.
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(options, path + "/bare-db", &raw).ok()) return 1;
  std::unique_ptr<leveldb::DB> bare_db(raw);
  leveldb::WriteOptions sync;
  sync.sync = true;
  const std::string body = VrfInfo(1).SerializeAsString();
  auto records = [&](leveldb::WriteBatch& batch, uint64_t i, uint64_t objects) {
    for (uint64_t k = 0; k < objects; ++k) batch.Put("o" + std::to_string(i) + "/" + std::to_string(k), body);
    batch.Put("l" + std::to_string(i), std::string(160 + 40 * objects, 'u'));
    batch.Put("t", std::to_string(i));
  };
  System bare;
  bare.name = "leveldb";
  bare.one = [&](int, uint64_t i) {
    leveldb::WriteBatch batch;
    records(batch, i, 1);
    return bare_db->Write(sync, &batch).ok();
  };
  bare.big = [&](int round) {
    const auto start = Clock::now();
    leveldb::WriteBatch batch;
    records(batch, (uint64_t{1} << 50) + static_cast<uint64_t>(round), 10000);
    const bool ok = bare_db->Write(sync, &batch).ok();
    bare.big_ms.push_back(Seconds(Clock::now() - start) * 1000);
    return ok;
  };
  systems.push_back(&bare);

  // The peer database server with durable commits, when installed.
  const std::string peer_server = FindProgram("ovsdb-server"), peer_tool = FindProgram("ovsdb-tool");
  std::unique_ptr<ozn::testing::Subprocess> peer;
  std::vector<std::unique_ptr<PeerClient>> peer_clients;
  System peer_system;
  peer_system.name = "peer";
  if (!peer_server.empty() && !peer_tool.empty()) {
    const std::string schema = path + "/bench.ovsschema", db = path + "/peer.db", sock = path + "/peer.sock";
    ozn::testing::WriteFile(schema,
                            R"({"name":"Bench","version":"1.0.0","tables":{"Obj":{"columns":{)"
                            R"("name":{"type":"string"},"body":{"type":"string"}}}}})");
    if (ozn::testing::RunProcess({peer_tool, "create", db, schema}).ok()) {
      peer = std::make_unique<ozn::testing::Subprocess>(std::vector<std::string>{
          peer_server, db, "--remote=punix:" + sock, "--unixctl=" + path + "/peer.ctl", "--no-chdir",
          "--log-file=" + path + "/peer.log", "-vconsole:off"});
      peer_system.pid = peer->pid();
      for (int c = 0; c < 16; ++c) {
        peer_clients.push_back(std::make_unique<PeerClient>(sock));
        if (!peer_clients.back()->ok()) peer_clients.clear();
        if (peer_clients.empty()) break;
      }
    }
  }
  // The same bytes as the store's object body, as text.
  const std::string text_body = Hex(body);
  auto row = [&](const std::string& name) {
    return R"({"op":"insert","table":"Obj","row":{"name":")" + name + R"(","body":")" + text_body + R"("}})";
  };
  auto transact = [&](const std::string& ops, uint64_t id) {
    return R"({"method":"transact","params":["Bench",)" + ops + R"(,{"op":"commit","durable":true}],"id":)" +
           std::to_string(id) + "}";
  };
  peer_system.one = [&](int c, uint64_t i) { return peer_clients[c]->Call(transact(row(std::to_string(i)), i)); };
  peer_system.big = [&](int round) {
    std::string ops;
    for (int i = 0; i < 10000; ++i) {
      if (i) ops += ",";
      ops += row("big-" + std::to_string(round) + "-" + std::to_string(i));
    }
    const double cpu = ProcessCpuMs(peer_system.pid);
    const auto start = Clock::now();
    const bool ok = peer_clients[0]->Call(transact(ops, 999999));
    peer_system.big_ms.push_back(Seconds(Clock::now() - start) * 1000);
    peer_system.big_cpu_ms.push_back(ProcessCpuMs(peer_system.pid) - cpu);
    return ok;
  };
  if (!peer_clients.empty()) systems.push_back(&peer_system);

  const double slice = 0.25;
  const int slices = std::max(1, static_cast<int>(seconds / slice));
  for (int k = 0; k < 2; ++k) {
    for (int n = 0; n < slices; ++n) {
      for (System* system : systems) Slice(*system, k, k == 0 ? 1 : 16, slice);
    }
  }
  for (int round = 0; round < 5; ++round) {
    for (System* system : systems) {
      if (!system->big(round)) std::fprintf(stderr, "%s: 10,000-object transaction failed\n", system->name);
    }
  }

  std::printf("durable (synced before the answer) transactions, same machine, same run, alternating slices\n");
  for (const System* system : systems) Print(*system);
  if (!peer_clients.empty()) {
    std::printf("store / peer: 1 client %.2f, 16 clients %.2f; 10,000 objects time %.2f, server CPU %.2f\n",
                store.rate(0) / peer_system.rate(0), store.rate(1) / peer_system.rate(1),
                Median(store.big_ms) / Median(peer_system.big_ms),
                Median(store.big_cpu_ms) / Median(peer_system.big_cpu_ms));
    std::printf("store-d / peer: 1 client %.2f, 16 clients %.2f\n", store_d.rate(0) / peer_system.rate(0),
                store_d.rate(1) / peer_system.rate(1));
  } else {
    std::printf("peer database server not installed: comparison skipped\n");
  }
  std::printf("store / leveldb: 1 client %.2f, 16 clients %.2f\n", store.rate(0) / bare.rate(0),
              store.rate(1) / bare.rate(1));
  peer_clients.clear();
  if (peer) {
    peer->Kill(SIGTERM);
    peer->Wait(std::chrono::seconds(10));
  }
  store_clients.clear();
  server.process().Kill(SIGTERM);
  server.process().Wait(std::chrono::seconds(30));
  return 0;
}
