// The read side under load, over real connections to the store service in
// this process (one dispatcher thread, as the program runs it):
//   fan-out: one committed write reaching 1, 10 and 100 monitors (p50/p99 of
//     commit-to-last-delivery);
//   initial sync: a new monitor's initial state of 100,000 firewall rules;
//   memory: growth of the resident size with 1,000,000 small objects and 100
//     attribute monitors;
//   statement changes: one where clause added and removed on a monitor that
//     holds 10 or 1,000 others.
//   store_read_bench [fanout|sync|memory|statements]...   (all by default)
// With more than one part, each runs in a fresh child process, so one part's
// heap does not count in the next one's memory figure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <google/protobuf/text_format.h>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "store/service/bench/peer_client.h"
#include "store/service/tests/read_test_support.h"

namespace {

using namespace ozn::velkdb;
using namespace ozn::velkdb::test;
namespace msg = talvor::ozn::velkdb;
using Clock = std::chrono::steady_clock;

// Measures the store by running server and client in one process and timing from an action to its
// visible effect at the client. Monitor deliveries arrive as callbacks that raise atomic counts in
// a Counter, while the measuring thread spins in WaitUntil on those counts. Each part first waits
// for a monitor's initial state, which counts as its first transaction, before it measures further
// changes. Counters are handed to calls as bare pointers, so a part cancels its calls and waits
// for them to end before the counters go. The main function picks the parts and isolates them when
// there are several.
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes its own copy because it sorts. The index is q times the count, rounded down and capped at
// the last element: with 300 values, q = 0.5 gives index 150, the 151st smallest. An empty list
// gives 0.
double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is 6 characters long; stol skips the blanks after it and stops before the unit,
    // so the result is in kB.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Counts deliveries; `target` messages make the waiter return.
class Counter : public ozn::rpc::CallObserver<msg::MonitorResponseMsg> {
 public:
  // Objects are added before the transaction is counted, so a thread that sees the new transaction
  // count also sees the objects of that message in updates. Only a message flagged as the end of a
  // transaction raises the count, which lets a waiter treat it as complete delivery.
  void Next(const msg::MonitorResponseMsg& m) override {
    updates += m.object_size();
    if (m.transaction().transaction_end()) ++transactions;
  }
  void CallStatus(const ozn::rpc::Status&) override { ended = true; }
  std::atomic<uint64_t> updates{0};
  std::atomic<uint64_t> transactions{0};
  std::atomic<bool> ended{false};
};

// Builds a request with a single statement for one object type. Each pair in wheres is an encoded
// operator message and an encoded value message, added as one where clause; without pairs the
// statement has no condition.
msg::MonitorRequestMsg WatchAll(const std::string& id, const std::string& type,
                                const std::vector<std::pair<std::string, std::string>>& wheres = {}) {
  msg::MonitorRequestMsg request;
  request.set_monitor_request_id(id);
  auto* statement = request.add_statement();
  ReadSchema().SetObjectType(type, statement->mutable_object());
  for (const auto& [op, value] : wheres) {
    auto* where = statement->mutable_object()->add_where();
    where->set_op_msg(op);
    where->set_value(value);
  }
  return request;
}

// Yields instead of sleeping, since a sleep interval would be added to the latencies measured
// here. After 120 seconds it returns even if the condition does not hold.
void WaitUntil(const std::function<bool()>& done) {
  const auto end = Clock::now() + std::chrono::seconds(120);
  while (!done() && Clock::now() < end) std::this_thread::yield();
}

void FanOut() {
  for (int monitors : {1, 10, 100}) {
    // A new server and client for each monitor count keep the monitors and data of the previous
    // count out of the figures.
    ReadServer server;
    ReadClient client(server.endpoint());
    std::vector<std::unique_ptr<Counter>> counters;
    std::vector<boost::intrusive_ptr<ozn::rpc::CallHandle<msg::MonitorRequestMsg>>> handles;
    for (int m = 0; m < monitors; ++m) {
      counters.push_back(std::make_unique<Counter>());
      handles.push_back(client.stub().Monitor(client.Context("admin"), WatchAll("m" + std::to_string(m), kRule),
                                              counters.back().get()));
    }
    // The initial state of each monitor must be in before the first commit, or its delivery would
    // be mixed with that of round 1.
    WaitUntil([&] { return std::all_of(counters.begin(), counters.end(), [](auto& c) { return c->transactions >= 1; }); });
    std::vector<double> latencies;
    for (int round = 1; round <= 300; ++round) {
      const auto start = Clock::now();
      // The same name with a new priority each round makes every commit a real change.
      server.Commit("admin", {PutItem(kRule, "name: 'r' priority: " + std::to_string(round))});
      WaitUntil([&] {
        // The initial state was transaction 1, so round 1 is complete at count 2 and round 300 at
        // count 301. The slowest monitor decides when the wait ends.
        return std::all_of(counters.begin(), counters.end(),
                           [&](auto& c) { return c->transactions >= static_cast<uint64_t>(round + 1); });
      });
      latencies.push_back(Micros(Clock::now() - start));
    }
    std::printf("fan-out %3d monitors: commit to last delivery p50 %.0f us, p99 %.0f us\n", monitors,
                Percentile(latencies, 0.5), Percentile(latencies, 0.99));
    for (auto& handle : handles) handle->Cancel();
    // Cancelling only asks for the end. The calls still hold pointers to the counters, which are
    // destroyed when this loop body is left.
    WaitUntil([&] { return std::all_of(counters.begin(), counters.end(), [](auto& c) { return c->ended.load(); }); });
  }
}

// The peer database server's monitor of the same number of rows with the
// same fields: milliseconds from the request to the whole initial reply;
// negative when the peer is not installed.
double PeerSync(int rows) {
  using ozn::velkdb::bench::FindProgram;
  using ozn::velkdb::bench::PeerClient;
  const std::string server = FindProgram("ovsdb-server"), tool = FindProgram("ovsdb-tool");
  if (server.empty() || tool.empty()) return -1;
  // Declared before the peer process, so the directory with its database and socket is removed
  // after the process object is gone.
  ozn::testing::TempDir dir("store_read_bench_peer");
  const std::string path = dir.path().string();
  const std::string schema = path + "/bench.ovsschema", db = path + "/peer.db", sock = path + "/peer.sock";
  ozn::testing::WriteFile(schema, R"({"name":"Bench","version":"1.0.0","tables":{"Rule":{"columns":{)"
                                  R"("id":{"type":"integer"},"priority":{"type":"integer"},)"
                                  R"("section":{"type":"string"},"tag":{"type":"string"},)"
                                  R"("protocol":{"type":"integer"},"action":{"type":"integer"},)"
                                  R"("direction":{"type":"integer"},"enable_log":{"type":"boolean"}}}}})");
  if (!ozn::testing::RunProcess({tool, "create", db, schema}).ok()) return -1;
  ozn::testing::Subprocess peer({server, db, "--remote=punix:" + sock, "--unixctl=" + path + "/peer.ctl",
                                 "--no-chdir", "--log-file=" + path + "/peer.log", "-vconsole:off"});
  PeerClient writer(sock);
  if (!writer.ok()) return -1;
  // Rows go in as transactions of 5000 inserts, so 100,000 rows take 20 calls. The second bound in
  // the inner loop shortens the last batch when rows is not a multiple of 5000.
  for (int first = 0; first < rows; first += 5000) {
    std::string ops;
    for (int i = first; i < first + 5000 && i < rows; ++i) {
      if (!ops.empty()) ops += ",";
      ops += R"({"op":"insert","table":"Rule","row":{"id":)" + std::to_string(i) + R"(,"priority":)" +
             std::to_string(i) + R"(,"section":"s1","tag":"web-tier-)" + std::to_string(i % 50) +
             R"(","protocol":6,"action":1,"direction":1,"enable_log":true}})";
    }
    if (!writer.Call(R"({"method":"transact","params":["Bench",)" + ops + R"(],"id":1})")) return -1;
  }
  double best = -1;
  for (int round = 0; round < 3; ++round) {
    // Each round opens its own connection, and the clock starts only once it stands, so waiting
    // for the connection is not timed.
    PeerClient monitor(sock);
    const auto start = Clock::now();
    // An empty object for the table names no columns, which asks for all of them. Call returns
    // only after the closing brace of the reply, so the time covers receiving and scanning the
    // full initial state.
    if (!monitor.Call(R"({"method":"monitor","params":["Bench",null,{"Rule":{}}],"id":7})")) return -1;
    const double ms = Micros(Clock::now() - start) / 1000;
    std::printf("peer: initial monitor reply of %d rows: %.0f ms\n", rows, ms);
    // A negative best means that no round has finished yet; otherwise the smallest time is kept.
    best = best < 0 ? ms : std::min(best, ms);
  }
  peer.Kill(SIGTERM);
  peer.Wait(std::chrono::seconds(10));
  return best;
}

// Fills the store over the write stream with 100,000 rules, then times three new monitors one
// after another and compares the best time with the peer's. The tag values and the number of rows
// match those in PeerSync, so a change to the data here needs the same change there.
void Sync() {
  ReadServer server(OZN_VELKDB_SCHEMA_SET, kDefaultPackagePrefix);
  ReadClient client(server.endpoint());
  // The client side needs its own schema to create and encode rule messages; the objects made from
  // it are used only while it exists.
  Schema schema(OZN_VELKDB_SCHEMA_SET, kDefaultPackagePrefix);
  const char* rule = "talvor.ozn.velkdb.RuleMsg";
  constexpr int kRules = 100000, kBatch = 5000;
  for (int first = 0; first < kRules; first += kBatch) {
    msg::ModifyRequestMsg request;
    for (int i = first; i < first + kBatch; ++i) {
      auto object = schema.NewMessage(rule);
      google::protobuf::TextFormat::ParseFromString(
          "uuid { left: " + std::to_string(i) + " right: 99 } id: " + std::to_string(i) + " priority: " +
              std::to_string(i) + " section_id { left: 1 right: 1 } tag: 'web-tier-" + std::to_string(i % 50) +
              "' protocol { ip_protocol: 6 } action: 1 direction: 1 enable_log: true",
          object.get());
      auto* put = request.add_modify()->mutable_put();
      schema.SetObjectType(rule, put->mutable_object());
      put->mutable_object()->set_object_body(object->SerializeAsString());
    }
    // Each batch is one request on its own stream. Waiting for the answer before the next batch
    // means that all rules are written when the monitors start.
    Collector<msg::ModifyResponseMsg> answer;
    auto handle = client.stub().Modify(client.Context("central-controller"), &answer);
    handle->writer()->Next(request);
    handle->writer()->Done();
    if (!answer.Wait().ok()) {
      std::printf("sync: write failed: %s\n", answer.Wait().ToString().c_str());
      return;
    }
  }
  double best = -1;
  for (int round = 0; round < 3; ++round) {
    msg::MonitorRequestMsg request;
    request.set_monitor_request_id("sync" + std::to_string(round));
    schema.SetObjectType(rule, request.add_statement()->mutable_object());
    Counter counter;
    const auto start = Clock::now();
    auto handle = client.stub().Monitor(client.Context("central-controller"), request, &counter);
    WaitUntil([&] { return counter.transactions >= 1; });
    const double ms = Micros(Clock::now() - start) / 1000;
    // Prints the number of objects the monitor received, not kRules, so an incomplete initial
    // state would show in the output.
    std::printf("initial sync of %llu firewall rules to a new monitor: %.0f ms\n",
                static_cast<unsigned long long>(counter.updates.load()), ms);
    best = best < 0 ? ms : std::min(best, ms);
    handle->Cancel();
    // The counter lives in this loop body, so the call must have ended before the round does.
    WaitUntil([&] { return counter.ended.load(); });
  }
  const double peer = PeerSync(kRules);
  if (peer > 0) {
    std::printf("initial sync, best of 3: store %.0f ms, peer %.0f ms, store / peer %.2f (time ratio)\n", best, peer,
                best / peer);
  } else {
    std::printf("peer database server not installed: comparison skipped\n");
  }
}

void Memory() {
  // Taken before the server exists, so the increase covers the server, the client in the same
  // process, the objects and the monitors.
  const long before = RssKb();
  ReadServer server;
  ReadClient client(server.endpoint());
  constexpr int kObjects = 1000000, kBatch = 10000;
  for (int first = 0; first < kObjects; first += kBatch) {
    std::vector<msg::ModifyMsg> items;
    for (int i = first; i < first + kBatch; ++i) {
      // Priorities repeat every 1000 objects, so each value from 0 to 999 is shared by 1000 of the
      // 1,000,000 objects.
      items.push_back(PutItem(kRule, "name: 'o" + std::to_string(i) + "' priority: " + std::to_string(i % 1000)));
    }
    if (!server.Commit("admin", items).ok()) {
      std::printf("memory: write failed\n");
      return;
    }
  }
  std::vector<std::unique_ptr<Counter>> counters;
  std::vector<boost::intrusive_ptr<ozn::rpc::CallHandle<msg::MonitorRequestMsg>>> handles;
  // Monitor m asks for priority equal to m. Monitor 7, for example, selects o7, o1007, o2007 and
  // so on, 1000 objects in all.
  for (int m = 0; m < 100; ++m) {
    counters.push_back(std::make_unique<Counter>());
    handles.push_back(client.stub().Monitor(
        client.Context("admin"),
        WatchAll("a" + std::to_string(m), kRule,
                 {{Body("talvor.ozn.readtest.RuleOpMsg", "priority { op: EQUALS }"),
                   Body(kRule, "priority: " + std::to_string(m))}}),
        counters.back().get()));
  }
  WaitUntil([&] { return std::all_of(counters.begin(), counters.end(), [](auto& c) { return c->transactions >= 1; }); });
  // Read while the monitors are still open and have their initial state; after cancelling, their
  // share could be missing from the figure.
  const long after = RssKb();
  std::printf("resident memory increase with %d small objects and 100 attribute monitors: %ld MB (%ld MB before, %ld MB after)\n",
              kObjects, (after - before) / 1024, before / 1024, after / 1024);
  for (auto& handle : handles) handle->Cancel();
  WaitUntil([&] { return std::all_of(counters.begin(), counters.end(), [](auto& c) { return c->ended.load(); }); });
}

void StatementChanges() {
  for (int held : {10, 1000}) {
    ReadServer server;
    ReadClient client(server.endpoint());
    const std::string op = Body("talvor.ozn.readtest.RuleOpMsg", "name { op: EQUALS }");
    std::vector<std::pair<std::string, std::string>> wheres;
    // Every held clause names a different object, and this part writes no objects, so the times
    // reflect handling of clauses and not delivery of data.
    for (int i = 0; i < held; ++i) wheres.emplace_back(op, Body(kRule, "name: 'held" + std::to_string(i) + "'"));
    Counter counter;
    auto handle = client.stub().Monitor(client.Context("admin"), WatchAll("s", kRule, wheres), &counter);
    WaitUntil([&] { return counter.transactions >= 1; });
    std::vector<double> times;
    for (int round = 0; round < 200; ++round) {
      msg::ConfigureMonitorRequestMsg request;
      request.set_monitor_request_id("s");
      auto* update = request.add_update_statement();
      ReadSchema().SetObjectType(kRule, update);
      // Even rounds add the clause and odd rounds delete the same one, so the monitor alternates
      // between held and held + 1 clauses. The name 'extra' is not among the held ones, so a
      // delete takes away just what the round before added. The percentiles mix 100 adds with 100
      // deletes.
      auto* where = (round % 2 == 0) ? update->add_add_where() : update->add_delete_where();
      where->set_op_msg(op);
      where->set_value(Body(kRule, "name: 'extra'"));
      Collector<msg::ConfigureMonitorResponseMsg> answer;
      const auto start = Clock::now();
      client.stub().ConfigureMonitor(client.Context("admin"), request, &answer);
      // The round trip ends with the answer, and waiting for it keeps changes from overlapping, so
      // an add is answered before its delete is sent.
      answer.Wait();
      times.push_back(Micros(Clock::now() - start));
    }
    std::printf("statement change with %4d where clauses held: p50 %.0f us, p99 %.0f us\n", held,
                Percentile(times, 0.5), Percentile(times, 0.99));
    handle->Cancel();
    WaitUntil([&] { return counter.ended.load(); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  ozn::testing::ScopedLoggerLevel quiet(ozn::OZN_ERROR);
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"fanout", "sync", "memory", "statements"};
  if (parts.size() > 1) {
    char self[4096];
    // readlink does not terminate the string, so one byte is kept back for the zero written at
    // self[n].
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    int status = 0;
    for (const std::string& part : parts) {
      ozn::testing::ProcessOptions options;
      options.timeout = std::chrono::minutes(20);
      // The child gets exactly one part name and therefore takes the direct path below, without
      // starting children of its own.
      const auto run = ozn::testing::RunProcess({self, part}, options);
      // A child's output is collected and printed when it has finished; flushing shows each part's
      // figures before the next one starts.
      std::fputs(run.out.c_str(), stdout);
      std::fflush(stdout);
      if (!run.ok()) {
        std::fprintf(stderr, "part %s: %s\n", part.c_str(), run.Describe().c_str());
        // A failed part sets the exit status, but the remaining parts still run.
        status = 1;
      }
    }
    return status;
  }
  for (const std::string& part : parts) {
    if (part == "fanout") FanOut();
    if (part == "sync") Sync();
    if (part == "memory") Memory();
    if (part == "statements") StatementChanges();
  }
  return 0;
}
