/*
 * Plays the vertical's part against the stores: targets are filled through a factory, the pull is
 * encoded into a StatsResponseMsg, and the answer is compared with what was filled.
 * ProtoStoreFactoryImpl is checked for absolute values. DiffStoreFactoryImpl is checked for
 * growth, with one factory kept over several pulls because the baseline lives in it, and each pull
 * running UpdatePrevious, then filling, then EncodeResponse. Further tests take a single target's
 * store, the error marks that make a factory refuse stores, the id helpers and answers built on an
 * arena.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/log_capture.h"
#include "exporter/aggsvc/stores/diff_store.h"
#include "exporter/aggsvc/stores/error_store.h"
#include "exporter/aggsvc/stores/proto_store.h"
#include "exporter/aggsvc/stores/response_arena.h"
#include "exporter/aggsvc/stores/response_ids.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn::exporter {
namespace {

TEST(TargetStatsMap, AddStatAddStatsAndErrors) {
  TargetStatsMap store;
  EXPECT_EQ(store.AddStat("", 1, false), STORE_EMPTY_KEY);
  EXPECT_EQ(store.AddStat("k", 5, false), STORE_OK);
  // The refused call must not touch the value: it is still 5 here, and the accumulating call after
  // it makes 5 + 7 = 12.
  EXPECT_EQ(store.AddStat("k", 7, false), STORE_KEY_PRESENT);
  EXPECT_EQ(store.statsMap->at("k"), 5);
  EXPECT_EQ(store.AddStat("k", 7, true), STORE_OK);
  EXPECT_EQ(store.statsMap->at("k"), 12);

  EXPECT_EQ(store.AddStats({}, false), STORE_BAD_VECTOR);
  // The first vector is stored as it comes even when accumulating, so position 1 holds -1 until
  // the next call replaces it with 2. Position 2 keeps its 3, because the next call brings -1
  // there.
  EXPECT_EQ(store.AddStats({1, -1, 3}, true), STORE_OK);
  EXPECT_EQ(store.AddStats({1, 2, -1}, true), STORE_OK);
  EXPECT_EQ(*store.statsVector, (std::vector<int64_t>{2, 2, 3}));
  EXPECT_EQ(store.AddStats({1, 1}, true), STORE_BAD_VECTOR);
  EXPECT_EQ(*store.statsVector, (std::vector<int64_t>{2, 2, 3}));
  // Without accumulating, the length may change: the two values replace the three.
  EXPECT_EQ(store.AddStats({4, 4}, false), STORE_OK);
  EXPECT_EQ(*store.statsVector, (std::vector<int64_t>{4, 4}));

  EXPECT_EQ(store.AddError(-1001), STORE_OK);
  EXPECT_EQ(store.AddError(-1001), STORE_ERROR_PRESENT);
  EXPECT_EQ(store.GetErrorCount(), 1u);
}

TEST(StatsStoreFactory, FindsCreatesAndRefusesStores) {
  ProtoStoreFactoryImpl factory;
  auto a = factory.GetTargetStatsStore("t1", "port", "", "");
  ASSERT_NE(a, nullptr);
  // The same key and id give back the same store, which lets a vertical fill one target over
  // several calls.
  EXPECT_EQ(factory.GetTargetStatsStore("t1", "port", "", ""), a);
  EXPECT_NE(factory.GetTargetStatsStore("t2", "port", "", ""), a);
  // A parent id without a parent type is refused, as are an empty target id and the stat type -1
  // below.
  EXPECT_EQ(factory.GetTargetStatsStore("t1", "port", "p1", ""), nullptr);
  EXPECT_EQ(factory.GetTargetStatsStore("", "port", "", ""), nullptr);
  EXPECT_EQ(factory.GetTargetStatsStore(-1, "t1", ""), nullptr);
  // t1 and t2 share the one collection for "port" without a parent; a second entry would mean that
  // a refused request had left an empty collection behind.
  EXPECT_EQ(factory.CurStatsMap()->size(), 1u) << "a refused request creates nothing";

  // A marked parent type refuses every store under it, existing ones too;
  // stat-type keys do not see parent marks.
  auto b = factory.GetTargetStatsStore("t1", "port", "ls1", "ls");
  ASSERT_NE(b, nullptr);
  // Set after b was created, to show that the mark is looked at on each request and not just when
  // a collection is made.
  ASSERT_EQ(factory.GetErrorStore()->AddParentTypeError("ls", -4001), STORE_OK);
  EXPECT_EQ(factory.GetTargetStatsStore("t1", "port", "ls1", "ls"), nullptr);
  EXPECT_EQ(factory.GetTargetStatsStore("t9", "vif", "ls2", "ls"), nullptr);
  EXPECT_NE(factory.GetTargetStatsStore("t1", "port", "", ""), nullptr);
  EXPECT_NE(factory.GetTargetStatsStore(3, "t1", "ls1"), nullptr);
}

TEST(ErrorStore, LevelsRangesAndMarks) {
  ProtoStoreFactoryImpl factory;
  auto& errors = static_cast<ErrorStoreImpl&>(*factory.GetErrorStore());
  // Each level has its own thousand: target from -1000, target type from -2000, parent id from
  // -3000, parent type from -4000. The rows try codes at or near the edges, and -5002 and -7000
  // show that some codes below those ranges are accepted too.
  struct Case {
    const char* level;
    int32_t code;
    int32_t result;
  } cases[] = {
      {"type", -2500, STORE_OK},      {"type", -1500, STORE_BAD_RANGE}, {"type", -5002, STORE_OK},
      {"target", -1000, STORE_OK},    {"target", -1999, STORE_OK},      {"target", -2000, STORE_BAD_RANGE},
      {"pid", -3001, STORE_OK},       {"pid", -2999, STORE_BAD_RANGE},  {"ptype", -4000, STORE_OK},
      {"ptype", -4999, STORE_OK},     {"ptype", -3999, STORE_BAD_RANGE}, {"ptype", -7000, STORE_OK},
  };
  // The cases share one factory, so the marks they set stay and are what the IsMarkedForError
  // checks further down rely on.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.level) + " " + std::to_string(c.code));
    std::string level = c.level;
    int32_t got = level == "type"     ? errors.AddTargetTypeError("port", "", "", c.code)
                  : level == "target" ? errors.AddTargetError("t1", "vif", "", "", c.code)
                  : level == "pid"    ? errors.AddParentIdError("p", "T", c.code)
                                      : errors.AddParentTypeError("Q", c.code);
    EXPECT_EQ(got, c.result);
  }
  // The codes here are in range, so it is the key that is turned down: an empty parent id and the
  // stat type -1 name nothing to mark.
  EXPECT_EQ(errors.AddParentIdError("", "T", -3001), STORE_NO_TARGET);
  EXPECT_EQ(errors.AddTargetTypeError(-1, "", -2001), STORE_NO_TARGET);

  // A key counts as marked through its own type, through its parent id and parent type together,
  // or through its parent type alone. Parent "q" of type "T" is clear because just "p" was marked
  // under "T", while under "Q" an unseen parent "x" is refused as well.
  EXPECT_TRUE(errors.IsMarkedForError(TargetMetaData("port", "", "")));
  EXPECT_TRUE(errors.IsMarkedForError(TargetMetaData("any", "p", "T")));
  EXPECT_FALSE(errors.IsMarkedForError(TargetMetaData("any", "q", "T")));
  EXPECT_TRUE(errors.IsMarkedForError(TargetMetaData("any", "x", "Q")));
  // The mark on parent "p" does not reach stat-type keys; this key needs the mark of its own that
  // the next line sets.
  EXPECT_FALSE(errors.IsMarkedForError(TargetMetaDataNew(2, "p")));
  EXPECT_EQ(errors.AddTargetTypeError(2, "p", -2002), STORE_OK);
  EXPECT_TRUE(errors.IsMarkedForError(TargetMetaDataNew(2, "p")));

  // A target error under a marked key finds no store.
  EXPECT_EQ(errors.AddTargetError("t2", "vif", "p", "T", -1000), STORE_NO_TARGET);
}

TEST(ErrorStore, OutOfRangeLinePrintsTheRange) {
  // Capturing has to begin before the call that logs. The range is printed with the bound nearer
  // zero first.
  testing::LogCapture capture(OZN_ERROR);
  ProtoStoreFactoryImpl factory;
  factory.GetErrorStore()->AddTargetTypeError("port", "", "", -1500);
  std::string text = capture.Stop();
  EXPECT_NE(text.find("[AddTargetTypeError]: Error code -1500 out of valid range [-2000, -2999]"), std::string::npos)
      << text;
}

// Counters of one target as "name=value" texts, indexed ones as "#i=value".
std::map<std::string, double> Counters(const TargetStatsMsg& target) {
  std::map<std::string, double> out;
  // Named values are already doubles and indexed ones are integers, so the latter are converted to
  // fit one map. The "#" keeps an index apart from a counter that has a number for its name.
  for (const auto& c : target.stats()) {
    if (c.has_counter()) out[c.counter()] = c.value();
    if (c.has_counter_index()) out["#" + std::to_string(c.counter_index())] = double(c.counter_value());
  }
  return out;
}

TEST(ProtoStore, EncodesAbsoluteValues) {
  ProtoStoreFactoryImpl factory;
  // Three collections are filled: "port" under parent ls1, "port" without a parent, and stat type
  // 4. The answer should hold one entry for each.
  auto store = factory.GetTargetStatsStore("t1", "port", "ls1", "ls");
  store->AddStats({5, -1}, false);
  store->AddStat("n", 7, false);
  store->AddError(-1002);
  store->AddError(-1001);
  factory.GetTargetStatsStore("t2", "port", "", "")->AddStats({3}, false);
  factory.GetTargetStatsStore("t2", "port", "", "")->AddError(-1001);  // indexed only: no errors sent
  factory.GetTargetStatsStore(4, "t3", "")->AddStat("m", 1, false);

  StatsResponseMsg out;
  ASSERT_TRUE(factory.EncodeResponse(&out));
  EXPECT_GT(out.stats_collected_timestamp(), 0u);
  ASSERT_EQ(out.target_type_stats_size(), 3);
  // The collections come out of hash maps in no fixed order, so each entry is recognised by its
  // fields and sets its own bit: 1 for the stat type, 2 for the one with a parent, 4 for the plain
  // one. A total of 7 means that all three came.
  int seen = 0;
  for (const auto& type : out.target_type_stats()) {
    ASSERT_EQ(type.target_stats_size(), 1);
    const auto& target = type.target_stats(0);
    if (type.has_stat_type()) {
      EXPECT_EQ(type.stat_type(), 4);
      EXPECT_FALSE(type.has_parent_id());
      EXPECT_FALSE(type.has_target_type());
      seen |= 1;
    } else if (type.has_parent_type()) {
      EXPECT_EQ(type.parent_type(), "ls");
      EXPECT_EQ(type.parent_id().sid(), "ls1");
      EXPECT_EQ(target.target_id().sid(), "t1");
      // Indexed counters come first, then named ones: 5 and -1 at positions 0 and 1, then "n". An
      // absolute answer sends the -1 as well, so the positions stay complete.
      ASSERT_EQ(target.stats_size(), 3);
      EXPECT_EQ(target.stats(0).counter_index(), 0);
      EXPECT_EQ(target.stats(0).counter_value(), 5);
      EXPECT_EQ(target.stats(1).counter_value(), -1);
      EXPECT_EQ(target.stats(2).counter(), "n");
      EXPECT_EQ(target.stats(2).value(), 7.0);
      // The codes sit in a std::set, so they leave in ascending order whatever the order of the
      // AddError calls.
      EXPECT_EQ(std::vector<int32_t>(target.error_code().begin(), target.error_code().end()),
                (std::vector<int32_t>{-1002, -1001}));
      seen |= 2;
    } else {
      EXPECT_EQ(type.target_type(), "port");
      EXPECT_FALSE(type.has_parent_id());
      EXPECT_EQ(target.error_code_size(), 0);
      seen |= 4;
    }
  }
  EXPECT_EQ(seen, 7);
}

TEST(ResponseIds, StringFormOnly) {
  UuidOrStringId id;
  // Empty text and a null target are reported as false; an id that was never set reads back as
  // empty text.
  EXPECT_FALSE(SetUuidOrStringId("", &id));
  EXPECT_FALSE(SetUuidOrStringId("x", nullptr));
  ASSERT_TRUE(SetUuidOrStringId("abc", &id));
  EXPECT_FALSE(id.has_uuid());
  EXPECT_EQ(UuidOrStringIdToString(id), "abc");
  EXPECT_EQ(UuidOrStringIdToString(UuidOrStringId()), "");
}

// One vertical's pulls against one difference store: each step sets the
// counters of port targets and says what the answer must carry.
struct Step {
  const char* what;
  std::map<std::string, std::map<std::string, int64_t>> targets;  // target -> counter -> value
  // A target in which nothing grew is missing from the answer altogether, so it is left out here
  // too and not listed with an empty map.
  std::map<std::string, std::map<std::string, double>> expect;
  bool mark_port_type = false;  // the vertical reports an error for its whole type
};

std::map<std::string, std::map<std::string, double>> Pull(DiffStoreFactoryImpl& diff, const Step& step) {
  // Has to come before the filling: it turns the last pull's values into the baseline and makes
  // room for this pull's.
  diff.UpdatePrevious();
  for (const auto& [target, counters] : step.targets) {
    auto store = diff.GetTargetStatsStore(target, "port", "", "");
    for (const auto& [name, value] : counters) store->AddStat(name, value, false);
  }
  // Marked after the filling, since a marked type gets null instead of a store and the loop above
  // would dereference it.
  if (step.mark_port_type) diff.GetErrorStore()->AddTargetTypeError("port", "", "", -2001);
  StatsResponseMsg out;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_TRUE(diff.EncodeResponse(&out));
  std::map<std::string, std::map<std::string, double>> got;
  for (const auto& type : out.target_type_stats()) {
    // Assigns even when a target carries no counters, so one sent empty would show up as a
    // difference from the expected map.
    for (const auto& target : type.target_stats()) got[target.target_id().sid()] = Counters(target);
  }
  return got;
}

TEST(DiffStore, SummationTable) {
  // With false, a target seen for the first time is reported with its whole values; with true,
  // they would just set the baseline. Zeros are not sent, hence no "tx" in the first answer.
  DiffStoreFactoryImpl diff(false);
  // Each row builds on the ones before, so their order matters. Near the end, "rx" of "a" is 9,
  // then silent, then 12, and 12 - 9 = 3 is sent. In the silent pull "tx" is new to a target that
  // is already known, and its 1 is not reported.
  const Step steps[] = {
      {"first pull reports what it sees", {{"a", {{"rx", 10}, {"tx", 0}}}}, {{"a", {{"rx", 10}}}}},
      {"counter grew", {{"a", {{"rx", 15}, {"tx", 4}}}}, {{"a", {{"rx", 5}, {"tx", 4}}}}},
      {"counters stayed", {{"a", {{"rx", 15}, {"tx", 4}}}}, {}},
      {"counter went down: its value since the reset", {{"a", {{"rx", 3}, {"tx", 4}}}}, {{"a", {{"rx", 3}}}}},
      {"and grows from there", {{"a", {{"rx", 8}, {"tx", 4}}}}, {{"a", {{"rx", 5}}}}},
      {"target appeared", {{"a", {{"rx", 8}, {"tx", 4}}}, {"b", {{"rx", 2}}}}, {{"b", {{"rx", 2}}}}},
      {"target vanished", {{"b", {{"rx", 2}}}}, {}},
      {"and comes back new", {{"a", {{"rx", 9}}}, {"b", {{"rx", 2}}}}, {{"a", {{"rx", 9}}}}},
      {"silent counter keeps its baseline", {{"a", {{"tx", 1}}}, {"b", {{"rx", 2}}}}, {}},
      {"", {{"a", {{"tx", 1}, {"rx", 12}}}, {"b", {{"rx", 2}}}}, {{"a", {{"rx", 3}}}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(Pull(diff, step), step.expect);
  }
}

// Names added in another order than at the pull before, or left out, still
// pair with their own earlier values; more names than a small map holds.
TEST(DiffStore, NamesInAnotherOrderPairWithTheirOwn) {
  constexpr int kNames = 30;
  constexpr int kNone = -1;
  struct Round {
    const char* what;
    bool reversed;
    int skipped;  // the name left out of this pull
  };
  const Round rounds[] = {{"first pull", false, kNone},
                          {"names reversed", true, kNone},
                          {"one left out", false, 5},
                          {"reversed again, the left-out one back", true, kNone}};
  DiffStoreFactoryImpl diff(false);
  // Adding up the answers checks each name without working out single differences: the sum has to
  // reach the counter's present value.
  std::map<std::string, int64_t> sent;  // what the answers so far add up to
  for (size_t r = 0; r < std::size(rounds); ++r) {
    SCOPED_TRACE(rounds[r].what);
    diff.UpdatePrevious();
    auto store = diff.GetTargetStatsStore("a", "port", "", "");
    std::map<std::string, int64_t> now;
    for (int n = 0; n < kNames; ++n) {
      const int i = rounds[r].reversed ? kNames - 1 - n : n;
      if (i == rounds[r].skipped) continue;
      // Name i grows by i + 1 each round, a different step for each name, so a value paired with
      // another name's baseline gives a wrong sum. For c5 the values are 6, 12, none and 24, the
      // differences sent are 6, 6, none and 12, and these add up to 24.
      now["c" + std::to_string(i)] = int64_t(r + 1) * (i + 1);
      store->AddStat("c" + std::to_string(i), now["c" + std::to_string(i)], false);
    }
    StatsResponseMsg out;
    ASSERT_TRUE(diff.EncodeResponse(&out));
    ASSERT_EQ(out.target_type_stats_size(), 1);
    ASSERT_EQ(out.target_type_stats(0).target_stats_size(), 1);
    for (const auto& [name, delta] : Counters(out.target_type_stats(0).target_stats(0))) sent[name] += int64_t(delta);
    // Every name reported now adds up to its value; the left-out one to
    // its value at the pull before.
    for (const auto& [name, value] : now) EXPECT_EQ(sent[name], value) << name;
    // No name may be lost or made up, even in the round that leaves one out.
    EXPECT_EQ(sent.size(), size_t(kNames));
  }
}

// Targets filled in another order than at the pull before, one left out
// and one new in the middle, still pair with their own earlier values; more
// targets than a small collection holds before it rehashes.
TEST(DiffStore, TargetsInAnotherOrderPairWithTheirOwn) {
  constexpr int kTargets = 40;
  constexpr int kNone = -1;
  struct Round {
    const char* what;
    bool reversed;
    int skipped;  // the target left out of this pull
    int added;    // a target only this pull fills, after this many others
  };
  const Round rounds[] = {{"first pull", false, kNone, kNone},
                          {"targets reversed", true, kNone, kNone},
                          {"one left out, one new in the middle", false, 7, kTargets / 2},
                          {"reversed again, the left-out one back as new", true, kNone, kNone}};
  DiffStoreFactoryImpl diff(false);
  std::map<std::string, int64_t> before;  // target -> its value at the pull before
  for (size_t r = 0; r < std::size(rounds); ++r) {
    SCOPED_TRACE(rounds[r].what);
    std::vector<std::pair<std::string, int64_t>> order;
    for (int n = 0; n < kTargets; ++n) {
      // Inserted ahead of the twentieth index, so the targets after it are shifted against the
      // order of the pull before. Its value in that round is 1002, far from any other.
      if (n == rounds[r].added) order.emplace_back("new", 1000 + int64_t(r));
      const int t = rounds[r].reversed ? kTargets - 1 - n : n;
      if (t != rounds[r].skipped) order.emplace_back("t" + std::to_string(t), int64_t(r + 1) * (t + 1));
    }
    std::map<std::string, int64_t> now;
    decltype(Step::expect) expect;
    diff.UpdatePrevious();
    for (const auto& [target, value] : order) {
      diff.GetTargetStatsStore(target, "port", "", "")->AddStat("rx", value, false);
      now[target] = value;
      auto found = before.find(target);
      // A target left out for one pull loses its baseline, unlike a counter left out of a present
      // target. t7 has 8, then 16, is absent, and returns with 32, which is expected whole and not
      // as 16.
      expect[target]["rx"] = double(found == before.end() ? value : value - found->second);
    }
    StatsResponseMsg out;
    ASSERT_TRUE(diff.EncodeResponse(&out));
    std::map<std::string, std::map<std::string, double>> got;
    for (const auto& type : out.target_type_stats()) {
      for (const auto& target : type.target_stats()) got[target.target_id().sid()] = Counters(target);
    }
    EXPECT_EQ(got, expect);
    // Replaces the whole map, so a target missing from this pull has no earlier value at the next
    // one, just as in the store.
    before = now;
  }
}

TEST(DiffStore, MarkedTypeKeepsItsBaselineAndUnmarkedFallsOut) {
  DiffStoreFactoryImpl diff(true);
  // With true, the 10 is kept as a baseline and not sent. The parentheses around the expected
  // value keep its commas from being read as further macro arguments.
  EXPECT_EQ(Pull(diff, {"baseline only", {{"a", {{"rx", 10}}}}, {}}), (decltype(Step::expect){}));
  EXPECT_EQ(Pull(diff, {"growth", {{"a", {{"rx", 12}}}}, {}}), (decltype(Step::expect){{"a", {{"rx", 2}}}}));
  // The type's mark is what saves the baseline of 12 while no target is filled, so the pull after
  // it reports 20 - 12 = 8.
  EXPECT_EQ(Pull(diff, {"type failed, kept", {}, {}, true}), (decltype(Step::expect){}));
  EXPECT_EQ(Pull(diff, {"back", {{"a", {{"rx", 20}}}}, {}}), (decltype(Step::expect){{"a", {{"rx", 8}}}}));
  // The same empty pull without a mark means that the targets are gone: their baseline goes with
  // them, and the 30 that follows starts afresh.
  EXPECT_EQ(Pull(diff, {"type silent, dropped", {}, {}}), (decltype(Step::expect){}));
  EXPECT_EQ(Pull(diff, {"new again: baseline", {{"a", {{"rx", 30}}}}, {}}), (decltype(Step::expect){}));
}

TEST(DiffStore, IndexedCountersAndErrors) {
  DiffStoreFactoryImpl diff(false);
  auto fill = [&](std::vector<int64_t> values, int32_t error) {
    diff.UpdatePrevious();
    auto store = diff.GetTargetStatsStore("t", "port", "", "");
    store->AddStats(values, false);
    // Stays at 1 in each pull, so after the first it has no growth to send and the answers show
    // the indexed counters alone.
    store->AddStat("n", 1, false);
    if (error != 0) store->AddError(error);
    StatsResponseMsg out;
    EXPECT_TRUE(diff.EncodeResponse(&out));
    return out;
  };
  fill({1, 2}, 0);
  // Position 0 grew from 1 to 4 and is sent as 3; position 1 has no value this time and is not
  // sent. The error code travels with the target.
  StatsResponseMsg out = fill({4, -1}, -1003);
  ASSERT_EQ(out.target_type_stats_size(), 1);
  const auto& target = out.target_type_stats(0).target_stats(0);
  EXPECT_EQ(Counters(target), (std::map<std::string, double>{{"#0", 3}}));
  ASSERT_EQ(target.error_code_size(), 1);
  EXPECT_EQ(target.error_code(0), -1003);
  // -1 took the previous value: the next pull differs against 2.
  out = fill({4, 5}, 0);
  // Position 0 stayed at 4 and is dropped; position 1 gives 5 - 2 = 3.
  EXPECT_EQ(Counters(out.target_type_stats(0).target_stats(0)), (std::map<std::string, double>{{"#1", 3}}));
  // A vector of another length fails only that target.
  out = fill({4, 5, 6}, 0);
  // Encoding as a whole still succeeds, which fill checks; the failed target was the only one, so
  // no collection is sent either.
  EXPECT_EQ(out.target_type_stats_size(), 0);
}

TEST(DiffStore, StartsFromAFullAnswer) {
  ProtoStoreFactoryImpl full;
  full.GetTargetStatsStore("a", "port", "", "")->AddStat("rx", 10, false);
  StatsResponseMsg first;
  ASSERT_TRUE(full.EncodeResponse(&first));
  // Takes the full answer's maps as its current values, which the first UpdatePrevious inside Pull
  // turns into the baseline: 14 - 10 = 4.
  DiffStoreFactoryImpl diff(full.CurStatsMap(), full.CurStatsMapNew(), false);
  StatsResponseMsg none;
  EXPECT_FALSE(diff.EncodeResponse(&none)) << "no previous maps before UpdatePrevious";
  EXPECT_EQ(Pull(diff, {"", {{"a", {{"rx", 14}}}}, {}}), (decltype(Step::expect){{"a", {{"rx", 4}}}}));
}

// A round's stores live while they are the current or the previous values,
// and are freed by the pull that no longer needs them, answered or not.
TEST(DiffStore, RoundsAreFreedOnceNoLongerABaseline) {
  DiffStoreFactoryImpl diff(false);
  // Weak pointers, so that watching the stores does not keep them alive. Entry i is the round
  // filled with the value i + 1.
  std::vector<std::weak_ptr<ITargetStatsStore>> rounds;
  auto fill = [&](int64_t value) {
    diff.UpdatePrevious();
    // This owner ends with the lambda; from then on a store lives just as long as the factory
    // holds it.
    auto store = diff.GetTargetStatsStore("a", "port", "", "");
    store->AddStat("rx", value, false);
    rounds.push_back(store);
  };
  StatsResponseMsg out;
  fill(1);
  fill(2);
  ASSERT_TRUE(diff.EncodeResponse(&out));
  EXPECT_FALSE(rounds[0].expired()) << "the previous round is the baseline";
  fill(3);
  EXPECT_FALSE(rounds[1].expired());
  ASSERT_TRUE(diff.EncodeResponse(&out));
  EXPECT_TRUE(rounds[0].expired()) << "two rounds back is gone once the pull is answered";
  fill(4);
  // Rounds 4 and 5 are filled with no answer between them, so the second round has to be released
  // by UpdatePrevious and not by encoding.
  fill(5);
  EXPECT_TRUE(rounds[1].expired()) << "or at the next round, when a pull went unanswered";
  EXPECT_FALSE(rounds[3].expired());
  // Drops the current round and the baseline alike, so nothing of any round may be left.
  diff.ResetAll();
  for (const auto& round : rounds) EXPECT_TRUE(round.expired());
}

// An answer of megabytes reaches the arena's largest blocks, which come
// from another allocator than the small ones: its bytes are those of the
// same answer built on the heap.
TEST(ResponseArena, LargeAnswerSerialisesAsOnTheHeap) {
  constexpr int kTargets = 2000;
  constexpr int kCounters = 50;
  // One builder for both messages, so that they can differ in nothing but where their memory comes
  // from.
  auto build = [](StatsResponseMsg& response) {
    auto* type = response.add_target_type_stats();
    type->set_target_type("port");
    for (int t = 0; t < kTargets; ++t) {
      auto* target = type->add_target_stats();
      target->mutable_target_id()->set_sid("target-" + std::to_string(t));
      for (int c = 0; c < kCounters; ++c) {
        auto* counter = target->add_stats();
        counter->set_counter("counter-" + std::to_string(c));
        // Gives each of the 100000 counters a value of its own, so overlapping or misplaced blocks
        // would change the bytes.
        counter->set_value(double(t * kCounters + c));
      }
    }
  };
  auto on_arena = NewArenaResponse<StatsResponseMsg>();
  build(*on_arena);
  // Guards the test itself: with less memory than this, the answer might never reach the large
  // blocks and the comparison would prove little.
  ASSERT_GT(on_arena->GetArena()->SpaceAllocated(), 2 * ResponseArena::kHugePage);
  StatsResponseMsg on_heap;
  build(on_heap);
  EXPECT_EQ(on_arena->SerializeAsString(), on_heap.SerializeAsString());
}

}  // namespace
}  // namespace ozn::exporter
