// Subscription changes and matching against the number of subscriptions the
// manager already holds: adding and removing one predicate, and matching one
// object, should cost the same with 100 or 100,000 other monitors' equality
// predicates on the same attribute.
#include <benchmark/benchmark.h>

#include <string>

#include "common/testing/log_capture.h"
#include "store/server/schema.h"
#include "store/server/subscriptions.h"

namespace {

using namespace ozn::velkdb;

constexpr char kShape[] = "talvor.ozn.storetest.ShapeMsg";
constexpr char kShapeOp[] = "talvor.ozn.storetest.ShapeOpMsg";

const Schema& BenchSchema() {
  static const Schema schema(OZN_STORE_FIXTURE_SET, "talvor.ozn.storetest");
  return schema;
}

VelkDbObject NameEquals() {
  auto op = BenchSchema().NewMessage(kShapeOp);
  const auto* field = op->GetDescriptor()->FindFieldByName("name");
  google::protobuf::Message* sub = op->GetReflection()->MutableMessage(op.get(), field);
  sub->GetReflection()->SetEnumValue(sub, sub->GetDescriptor()->FindFieldByName("op"), 2);
  return VelkDbObject(kShapeOp, "", op->SerializeAsString());
}

VelkDbObject Shape(const std::string& name) {
  auto m = BenchSchema().NewMessage(kShape);
  m->GetReflection()->SetString(m.get(), m->GetDescriptor()->FindFieldByName("name"), name);
  return VelkDbObject(kShape, "", m->SerializeAsString());
}

// A manager holding `count` monitors, each with one name-equality predicate.
struct Filled {
  ozn::testing::ScopedLoggerLevel quiet{ozn::OZN_WARNING};
  SubscriptionsManager subs{BenchSchema()};
  explicit Filled(int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      std::string monitor = "m" + std::to_string(i);
      subs.AddMonitor(monitor, 1);
      subs.AddSubscription(monitor, kShape, NameEquals(), Shape("n" + std::to_string(i)));
    }
    subs.AddMonitor("probe", 1);
  }
};

void BM_AddAndDeletePredicate(benchmark::State& state) {
  Filled filled(state.range(0));
  VelkDbObject op = NameEquals();
  VelkDbObject value = Shape("probe-name");
  for (auto _ : state) {
    bool ok = filled.subs.AddSubscription("probe", kShape, op, value) &&
              filled.subs.DeleteSubscription("probe", kShape, op, value);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_AddAndDeletePredicate)->Arg(100)->Arg(100000);

void BM_MatchOneObject(benchmark::State& state) {
  Filled filled(state.range(0));
  VDbSet vdbs{1};
  for (auto _ : state) {
    std::unordered_set<std::string> monitors;
    filled.subs.MatchTypeSubscriptions(Shape("n7"), vdbs, monitors);
    benchmark::DoNotOptimize(monitors);
  }
}
BENCHMARK(BM_MatchOneObject)->Arg(100)->Arg(100000);

}  // namespace
