// A transaction's build over many patches: all of them appending to one
// stored object (which grows with each), against the same number of patches
// each appending to an object of its own. The two cost the same when the
// cost per patch does not grow with the patches before it. A full sync of
// one object's list (every stored element removed, as many new ones
// appended, one patch each) shows the same for REMOVE.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "store/server/codec.h"
#include "store/server/schema.h"
#include "store/server/updates_builder.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace {

using namespace ozn::velkdb;

constexpr char kRule[] = "talvor.ozn.readtest.RuleMsg";

const Schema& RuleSchema() {
  static const Schema schema(OZN_STORE_READ_SET, "talvor.ozn.readtest");
  return schema;
}

std::string RuleBody(const std::string& name, const std::string& tag) {
  auto m = RuleSchema().NewMessage(kRule);
  m->GetReflection()->SetString(m.get(), m->GetDescriptor()->FindFieldByName("name"), name);
  if (!tag.empty()) m->GetReflection()->AddString(m.get(), m->GetDescriptor()->FindFieldByName("tags"), tag);
  return m->SerializeAsString();
}

std::string AppendTagOp() {
  auto wrapper = RuleSchema().NewMessage(Schema::GetOpMsgTypeName(kRule));
  RuleSchema().SetOperation(wrapper->GetDescriptor()->FindFieldByName("tags"), talvor::ozn::velkdb::OpMsg::APPEND,
                            wrapper.get());
  return wrapper->SerializeAsString();
}

// One build per iteration of the `patches` patches `queue` queues.
void TimeBuilds(benchmark::State& state, DbAccess& db, int patches,
                const std::function<void(UpdatesBuilder&)>& queue) {
  for (auto _ : state) {
    UpdatesBuilder builder(RuleSchema(), db);
    queue(builder);
    std::vector<KeyValue> puts;
    std::vector<std::string> deletes;
    ObjectChanges updated, idempotent, deleted;
    if (!builder.Build(puts, deletes, updated, idempotent, deleted, nullptr).ok()) std::abort();
    benchmark::DoNotOptimize(puts.data());
  }
  state.counters["patches/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * patches, benchmark::Counter::kIsRate);
}

// `objects` stored rules; one build of `patches` tag appends spread evenly
// over them.
void BuildPatches(benchmark::State& state, int objects) {
  const int patches = static_cast<int>(state.range(0));
  ozn::testing::TempDir dir{"patch_bench"};
  DbAccess db(nullptr);
  db.Open((dir.path() / "db").string());
  std::vector<KeyValue> stored;
  std::vector<std::string> names;
  for (int i = 0; i < objects; ++i) {
    names.push_back("rule-" + std::to_string(i));
    stored.emplace_back(EncodeObjectKey(RuleSchema(), kRule, names.back()) + EncodeVDbSet({kMainVDb}),
                        std::string(1, '\0') + RuleBody(names.back(), ""));
  }
  db.WriteTxn(stored, {}, false);
  const std::string op = AppendTagOp();
  std::vector<std::string> values;
  for (int i = 0; i < patches; ++i) values.push_back(RuleBody(names[i % objects], "tag-" + std::to_string(i)));
  TimeBuilds(state, db, patches, [&](UpdatesBuilder& builder) {
    for (int i = 0; i < patches; ++i) {
      if (!builder.BuildPatch(kRule, names[i % objects], values[i], op, {kMainVDb}).ok()) std::abort();
    }
  });
}

std::string PairsBody(int from, int count) {
  auto m = RuleSchema().NewMessage(kRule);
  const auto* d = m->GetDescriptor();
  m->GetReflection()->SetString(m.get(), d->FindFieldByName("name"), "rule");
  for (int i = from; i < from + count; ++i) {
    google::protobuf::Message* pair = m->GetReflection()->AddMessage(m.get(), d->FindFieldByName("pairs"));
    pair->GetReflection()->SetUInt64(pair, pair->GetDescriptor()->FindFieldByName("left"), i);
    pair->GetReflection()->SetUInt64(pair, pair->GetDescriptor()->FindFieldByName("right"), 7);
  }
  return m->SerializeAsString();
}

std::string PairsOp(int operation) {
  auto wrapper = RuleSchema().NewMessage(Schema::GetOpMsgTypeName(kRule));
  RuleSchema().SetOperation(wrapper->GetDescriptor()->FindFieldByName("pairs"), operation, wrapper.get());
  return wrapper->SerializeAsString();
}

// A stored rule of `entries` pairs; one build removing each (in stored
// order) with a new pair appended after each removal.
void BM_FullSyncOfOneObject(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  ozn::testing::TempDir dir{"patch_bench"};
  DbAccess db(nullptr);
  db.Open((dir.path() / "db").string());
  const std::string key = EncodeObjectKey(RuleSchema(), kRule, "rule") + EncodeVDbSet({kMainVDb});
  db.WriteTxn({{key, std::string(1, '\0') + PairsBody(0, entries)}}, {}, false);
  const std::string remove = PairsOp(talvor::ozn::velkdb::OpMsg::REMOVE);
  const std::string append = PairsOp(talvor::ozn::velkdb::OpMsg::APPEND);
  std::vector<std::string> removed, added;
  for (int i = 0; i < entries; ++i) {
    removed.push_back(PairsBody(i, 1));
    added.push_back(PairsBody(entries + i, 1));
  }
  TimeBuilds(state, db, 2 * entries, [&](UpdatesBuilder& builder) {
    for (int i = 0; i < entries; ++i) {
      if (!builder.BuildPatch(kRule, "rule", removed[i], remove, {kMainVDb}).ok()) std::abort();
      if (!builder.BuildPatch(kRule, "rule", added[i], append, {kMainVDb}).ok()) std::abort();
    }
  });
}
BENCHMARK(BM_FullSyncOfOneObject)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PatchesOfOneObject(benchmark::State& state) { BuildPatches(state, 1); }
BENCHMARK(BM_PatchesOfOneObject)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PatchesOfOwnObjects(benchmark::State& state) { BuildPatches(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_PatchesOfOwnObjects)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
