// Durable write transactions of the store against a bare LevelDB loop that
// writes the same records (object records, log units of the same sizes, the
// transaction id record) with the same sync: the ceiling of the store.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "store/server/codec.h"
#include "store/server/schema.h"
#include "store/server/store_core.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace {

using namespace ozn::velkdb;

constexpr char kType[] = "talvor.ozn.storetest.SwitchMsg";

const Schema& BenchSchema() {
  static const Schema schema(OZN_STORE_FIXTURE_SET, "talvor.ozn.storetest");
  return schema;
}

std::string Body(const std::string& name) {
  auto m = BenchSchema().NewMessage(kType);
  m->GetReflection()->SetString(m.get(), m->GetDescriptor()->FindFieldByName("name"), name);
  m->GetReflection()->SetString(m.get(), m->GetDescriptor()->FindFieldByName("value"), std::string(100, 'v'));
  return m->SerializeAsString();
}

struct Store {
  ozn::testing::TempDir dir{"store_bench"};
  DbAccess db{nullptr};
  std::unique_ptr<StoreCore> core;
  uint64_t next = 0;

  Store() {
    db.Open((dir.path() / "db").string());
    core = std::make_unique<StoreCore>(BenchSchema(), db, kDefaultTxnLogSize, nullptr);
    core->Recover();
  }

  // One synced transaction putting `count` new objects; the bytes of its log
  // units.
  uint64_t Commit(int count) {
    uint64_t id = 0;
    core->GetNextTxnId(&id);
    VelkDbUpdateLog::Transaction txn(BenchSchema(), "controller", id);
    UpdatesBuilder builder(BenchSchema(), db);
    talvor::ozn::velkdb::PutRequestMsg request;
    for (int i = 0; i < count; ++i) {
      std::string name = "sw-" + std::to_string(next++);
      std::string body = Body(name);
      request.add_put()->mutable_object()->set_object_body(body);
      builder.BuildPut(kType, name, std::move(body), {kMainVDb});
    }
    VelkDbUpdateLog::AddRequest(txn, request);
    ObjectChanges updated, deleted;
    uint64_t log_bytes = 0;
    Status status = core->CommitTransaction(true, builder, txn, nullptr, updated, deleted, &log_bytes);
    if (!status.ok()) std::abort();
    core->UpdateStatistics(updated, deleted);
    return log_bytes;
  }
};

// The bare loop: the same object records, log units of the store's size and
// the id record, each transaction one synced batch.
struct Bare {
  ozn::testing::TempDir dir{"store_bench_bare"};
  DbAccess db{nullptr};
  uint64_t next = 0;
  uint64_t txn = 0;

  Bare() { db.Open((dir.path() / "db").string()); }

  void Commit(int count, uint64_t log_bytes) {
    ++txn;
    std::vector<int> results;
    db.Put({{std::string(1, kLastTxnIdKey), std::to_string(txn)}}, false, results);
    std::vector<KeyValue> puts;
    for (int i = 0; i < count; ++i) {
      std::string name = "sw-" + std::to_string(next++);
      puts.emplace_back(EncodeObjectKey(BenchSchema(), kType, name) + EncodeVDbSet({kMainVDb}),
                        std::string(1, '\0') + Body(name));
    }
    std::string key = TxnLogKey(txn, 1, 0);
    puts.emplace_back(key, std::string(log_bytes > key.size() ? log_bytes - key.size() : 0, 'u'));
    if (!db.WriteTxn(puts, {}, true).ok()) std::abort();
  }
};

uint64_t LogBytesOf(int count) {
  Store probe;
  return probe.Commit(count);
}

void BM_StoreSyncedTransaction(benchmark::State& state) {
  Store store;
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) store.Commit(count);
  state.counters["txn/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreSyncedTransaction)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareLevelDbSyncedBatch(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const uint64_t log_bytes = LogBytesOf(count);
  Bare bare;
  for (auto _ : state) bare.Commit(count, log_bytes);
  state.counters["txn/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareLevelDbSyncedBatch)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
