// Durable write transactions of the store against a bare LevelDB loop that
// writes the same records (object records, log units, the transaction id
// record) with the same sync: the ceiling of the store.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "store/server/codec.h"
#include "store/server/schema.h"
#include "store/server/store_core.h"
#include "store/server/vdb_registry.h"
#include "store/server/write_requests.h"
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

  // One synced transaction putting `count` new objects; making the bodies
  // and the request message (the caller's part) is not timed.
  void Commit(benchmark::State& state, int count) {
    state.PauseTiming();
    std::vector<std::pair<std::string, std::string>> objects;
    talvor::ozn::velkdb::PutRequestMsg request;
    for (int i = 0; i < count; ++i) {
      std::string name = "sw-" + std::to_string(next++);
      std::string body = Body(name);
      request.add_put()->mutable_object()->set_object_body(body);
      objects.emplace_back(std::move(name), std::move(body));
    }
    state.ResumeTiming();
    uint64_t id = 0;
    core->GetNextTxnId(&id);
    VelkDbUpdateLog::Transaction txn(BenchSchema(), "controller", id);
    UpdatesBuilder builder(BenchSchema(), db);
    for (auto& [name, body] : objects) builder.BuildPut(kType, name, std::move(body), {kMainVDb});
    VelkDbUpdateLog::AddRequest(txn, request);
    ObjectChanges updated, deleted;
    Status status = core->CommitTransaction(true, builder, txn, nullptr, updated, deleted);
    if (!status.ok()) std::abort();
    core->UpdateStatistics(updated, deleted);
  }
};

// What the service does with one write stream once it has ended: the
// checks of every item (each body decoded for its key), the builder and the
// synced commit, from the request messages as they arrived. Making the
// request is not timed.
void BM_StoreSyncedPutRequest(benchmark::State& state) {
  Store store;
  VDbRegistry vdbs(BenchSchema(), store.db, *store.core);
  if (!vdbs.Init().ok()) std::abort();
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    talvor::ozn::velkdb::PutRequestMsg request;
    for (int i = 0; i < count; ++i) {
      auto* object = request.add_put()->mutable_object();
      object->set_object_body(Body("sw-" + std::to_string(store.next++)));
      BenchSchema().SetObjectType(kType, object);
    }
    state.ResumeTiming();
    uint64_t id = 0;
    store.core->GetNextTxnId(&id);
    VelkDbUpdateLog::Transaction txn(BenchSchema(), "controller", id);
    UpdatesBuilder builder(BenchSchema(), store.db);
    WriteContext context{BenchSchema(), vdbs, "controller", txn, builder};
    bool sync = false;
    if (!PreprocessOwnedWrites(context, {&request}, sync).ok()) std::abort();
    ObjectChanges updated, deleted;
    if (!store.core->CommitTransaction(true, builder, txn, nullptr, updated, deleted).ok()) std::abort();
    store.core->UpdateStatistics(updated, deleted);
  }
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreSyncedPutRequest)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The bare loop: the same object records and the same log units (made with
// the timer stopped), the id record, each transaction one synced batch.
struct Bare {
  ozn::testing::TempDir dir{"store_bench_bare"};
  DbAccess db{nullptr};
  uint64_t next = 0;
  uint64_t txn = 0;

  Bare() { db.Open((dir.path() / "db").string()); }

  void Commit(benchmark::State& state, int count) {
    state.PauseTiming();
    ++txn;
    VelkDbUpdateLog::Transaction log(BenchSchema(), "controller", txn);
    talvor::ozn::velkdb::PutRequestMsg request;
    ObjectChanges changes;
    std::vector<KeyValue> puts;
    for (int i = 0; i < count; ++i) {
      std::string name = "sw-" + std::to_string(next++);
      std::string body = Body(name);
      request.add_put()->mutable_object()->set_object_body(body);
      puts.emplace_back(EncodeObjectKey(BenchSchema(), kType, name) + EncodeVDbSet({kMainVDb}),
                        std::string(1, '\0') + body);
      changes.push_back({VelkDbObject(kType, name, body), {}, {kMainVDb}});
    }
    VelkDbUpdateLog::AddRequest(log, request);
    AddTransactionUpdates(log, TransactionUpdateRecord::UPDATED, changes);
    std::vector<std::string> units;
    BuildTransactionLogUnit(log, units);
    for (size_t k = 0; k < units.size(); ++k) puts.emplace_back(TxnLogKey(txn, units.size(), k), std::move(units[k]));
    state.ResumeTiming();
    std::vector<int> results;
    db.Put({{std::string(1, kLastTxnIdKey), std::to_string(txn)}}, false, results);
    if (!db.WriteTxn(puts, {}, true).ok()) std::abort();
  }
};

void BM_StoreSyncedTransaction(benchmark::State& state) {
  Store store;
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) store.Commit(state, count);
  state.counters["txn/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreSyncedTransaction)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareLevelDbSyncedBatch(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Bare bare;
  for (auto _ : state) bare.Commit(state, count);
  state.counters["txn/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareLevelDbSyncedBatch)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
