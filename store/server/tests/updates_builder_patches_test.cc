// Many patches of one object in one transaction: the stored records, the
// change lists and the failures are those of the patches applied one after
// another, including where the object's VDbs see different bodies, where the
// patches bring the body back to what it was, and where one fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <google/protobuf/text_format.h>

#include "common/testing/temp_dir.h"
#include "store/server/codec.h"
#include "store/server/schema.h"
#include "store/server/updates_builder.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace ozn::velkdb {
namespace {

using Op = talvor::ozn::velkdb::OpMsg;
constexpr char kRule[] = "talvor.ozn.readtest.RuleMsg";

// The schema is built on the first call and shared by the tests and helpers below. A
// function-local static avoids depending on initialization order across files.
const Schema& RuleSchema() {
  static const Schema schema(OZN_STORE_READ_SET, "talvor.ozn.readtest");
  return schema;
}

// A rule body built field by field: tags appended, priority set (0: unset).
struct Rule {
  std::vector<std::string> tags;
  int priority = 0;
  // Makes Body() return an empty string. Without it the name is set in each body, so even Rule{}
  // serializes to something, and the tests that need an object without a body have to ask for it.
  bool empty = false;

  std::string Body() const {
    auto m = RuleSchema().NewMessage(kRule);
    if (empty) return m->SerializeAsString();
    const auto* d = m->GetDescriptor();
    const auto* r = m->GetReflection();
    r->SetString(m.get(), d->FindFieldByName("name"), "r");
    // Zero stands for unset, so this struct can't express a priority explicitly set to 0.
    if (priority != 0) r->SetInt32(m.get(), d->FindFieldByName("priority"), priority);
    for (const auto& t : tags) r->AddString(m.get(), d->FindFieldByName("tags"), t);
    return m->SerializeAsString();
  }
};

// A rule body from its text form; `unknown` adds an unknown varint field 99
// to the rule (-1) or to its `unknown`th pair.
std::string RuleText(const std::string& text, int unknown = -2) {
  auto m = RuleSchema().NewMessage(kRule);
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << text;
  // The default of -2 adds nothing. With 2, for example, the field goes into the third pair, which
  // the text must already contain.
  if (unknown >= -1) {
    google::protobuf::Message* at = m.get();
    if (unknown >= 0) {
      at = m->GetReflection()->MutableRepeatedMessage(m.get(), m->GetDescriptor()->FindFieldByName("pairs"), unknown);
    }
    // An unknown field changes the serialized bytes but no known field, which lets a case tell
    // equality by bytes from equality by fields.
    at->GetReflection()->MutableUnknownFields(at)->AddVarint(99, 1);
  }
  return m->SerializeAsString();
}

// (value, op) of one patch of field `field` with operation `op`.
std::pair<std::string, std::string> Mark(const char* field, int op, std::string value, int index = -1) {
  const Schema& schema = RuleSchema();
  auto wrapper = schema.NewMessage(Schema::GetOpMsgTypeName(kRule));
  const auto* f = wrapper->GetDescriptor()->FindFieldByName(field);
  // The operation has to be set before the index: for a repeated field the code below takes
  // element 0 of the wrapper, which must already exist by then.
  schema.SetOperation(f, op, wrapper.get());
  if (index >= 0) {
    auto* element = f->is_repeated() ? wrapper->GetReflection()->MutableRepeatedMessage(wrapper.get(), f, 0)
                                     : wrapper->GetReflection()->MutableMessage(wrapper.get(), f);
    schema.SetIndex(element, static_cast<uint32_t>(index));
  }
  return {std::move(value), wrapper->SerializeAsString()};
}

// The value is a complete rule, name included, but the operation marks only `field`, and only that
// part is applied.
std::pair<std::string, std::string> Patch(const char* field, int op, const Rule& value, int index = -1) {
  return Mark(field, op, value.Body(), index);
}

std::pair<std::string, std::string> AppendTag(const std::string& tag) { return Patch("tags", Op::APPEND, {{tag}}); }

// Each run gets a fresh database, seeds one object, pushes transactions through UpdatesBuilder and
// reads back what was stored. Records and changes are flattened to strings so that cases can state
// them as literals.
class PatchRunTest : public ::testing::Test {
 protected:
  struct Outcome {
    Status status;
    std::vector<std::string> records;  // "body{vdbs}", key order
    std::vector<std::string> changes;  // kind, new body, old body, vdbs
    // Puts plus deletes over the transactions that succeeded. It tells a rewrite in place from a
    // split record, and shows when nothing was written at all.
    size_t writes = 0;
  };

  using Requests = std::function<void(UpdatesBuilder&)>;

  // A fresh database holding `stored` (body by VDb set), then one
  // transaction of `requests`.
  Outcome Run(const std::vector<std::pair<VDbSet, std::string>>& stored, const Requests& requests) {
    return RunEach(stored, {requests});
  }

  // As Run, with one transaction after another: the first failure ends them.
  Outcome RunEach(const std::vector<std::pair<VDbSet, std::string>>& stored,
                  const std::vector<Requests>& transactions) {
    DbAccess db(nullptr);
    // The running number gives each call its own directory, so several cases in one test never see
    // each other's records.
    EXPECT_TRUE(db.Open((dir_.path() / ("db" + std::to_string(runs_++))).string()).ok());
    const std::string key = EncodeObjectKey(RuleSchema(), kRule, "r");
    std::vector<KeyValue> puts;
    // A stored record has the object key followed by the encoded VDb set as its key, and one zero
    // byte followed by the body as its value. The reading loop below strips both prefixes again.
    for (const auto& [vdbs, body] : stored) puts.emplace_back(key + EncodeVDbSet(vdbs), std::string(1, '\0') + body);
    EXPECT_TRUE(db.WriteTxn(puts, {}, false).ok());
    Outcome out;
    for (const Requests& requests : transactions) {
      // A new builder per transaction makes later transactions start from what the earlier ones
      // committed, not from pending state.
      UpdatesBuilder builder(RuleSchema(), db);
      requests(builder);
      // The vector still holds the seeded records or the previous transaction's puts; left in
      // place, they would be written again and counted in `writes`.
      puts.clear();
      std::vector<std::string> deletes;
      ObjectChanges updated, idempotent, deleted;
      out.status = builder.Build(puts, deletes, updated, idempotent, deleted, nullptr);
      // A failed transaction is not written, and the records are not read back, so `records` stays
      // empty in a failed outcome.
      if (!out.status.ok()) return out;
      out.writes += puts.size() + deletes.size();
      auto describe = [&](char kind, const ObjectChange& c) {
        std::string ids;
        for (VDbId v : c.vdb_ids) ids += std::to_string(v) + ",";
        // A missing body shows as "-", which keeps it apart from a body that is present but empty.
        out.changes.push_back(std::string(1, kind) + "|" + c.new_object.body().value_or("-") + "|" +
                              c.old_object.body().value_or("-") + "|" + ids);
      };
      for (const auto& c : updated) describe('U', c);
      for (const auto& c : idempotent) describe('I', c);
      for (const auto& c : deleted) describe('D', c);
      EXPECT_TRUE(db.WriteTxn(puts, deletes, false).ok());
    }
    std::vector<KeyValue> records;
    // The VDb set comes last in the key, so a scan by the object key finds the object's records
    // for all VDb sets.
    EXPECT_TRUE(db.PrefixFilter(nullptr, key, records).ok());
    for (const auto& [k, v] : records) {
      std::string ids;
      for (VDbId id : RecordVDbs(k.substr(key.size()))) ids += std::to_string(id) + ",";
      out.records.push_back(v.substr(1) + "{" + ids + "}");
    }
    return out;
  }

  static std::function<void(UpdatesBuilder&)> Patches(const VDbSet& vdbs,
                                                      std::vector<std::pair<std::string, std::string>> patches) {
    // The closure owns copies of its arguments because it runs after this function has returned.
    return [vdbs, patches = std::move(patches)](UpdatesBuilder& b) {
      // BuildPatch must succeed even for patches that are meant to fail; those errors surface only
      // in Build(), as the failure cases rely on.
      for (const auto& [value, op] : patches) ASSERT_TRUE(b.BuildPatch(kRule, "r", value, op, vdbs).ok());
    };
  }

  ozn::testing::TempDir dir_{"patch_run"};
  int runs_ = 0;
};

TEST_F(PatchRunTest, ManyPatchesOfOneObjectAsOneByOne) {
  constexpr int kTags = 300;
  std::vector<std::pair<std::string, std::string>> appends;
  // Collects the same tags in the same order as the patches, so its body is the result the 300
  // appends must reach.
  Rule grown;
  for (int i = 0; i < kTags; ++i) {
    grown.tags.push_back("tag-" + std::to_string(i));
    appends.push_back(AppendTag(grown.tags.back()));
  }
  const std::string base = Rule{}.Body(), full = grown.Body();
  Rule a{{"a"}}, b{{"b"}};

  struct Case {
    const char* name;
    std::vector<std::pair<VDbSet, std::string>> stored;
    std::function<void(UpdatesBuilder&)> requests;
    std::vector<std::string> records;
    std::vector<std::string> changes;
    size_t writes;
  };
  // The write counts follow from the keys. Patching both VDbs of {1,2} rewrites one record under
  // the same key: 1. With {1,2} and {3} stored and VDbs 1 and 3 patched, {1,2} has to split: its
  // key is deleted, {2} and {1} are put, and {3} is overwritten: 4. Priority going 4, 9, 4 writes
  // nothing but is reported as idempotent, while setting 4 twice isn't reported at all.
  const Case cases[] = {
      {"appends to one stored record", {{{1, 2}, base}}, Patches({1, 2}, appends),
       {full + "{1,2,}"}, {"U|" + full + "|" + base + "|1,2,"}, 1},
      {"appends after a put of the same transaction",
       {{{1}, b.Body()}},
       [&](UpdatesBuilder& u) {
         // The put is only pending when the appends arrive, so they must build on its body. The
         // reported old body is still the stored one, never the intermediate put.
         u.BuildPut(kRule, "r", base, {1});
         Patches({1}, appends)(u);
       },
       {full + "{1,}"}, {"U|" + full + "|" + b.Body() + "|1,"}, 1},
      {"the VDbs see different bodies: each is patched",
       {{{1}, a.Body()}, {{2}, b.Body()}},
       Patches({1, 2}, {AppendTag("x"), AppendTag("y")}),
       {Rule{{"a", "x", "y"}}.Body() + "{1,}", Rule{{"b", "x", "y"}}.Body() + "{2,}"},
       {"U|" + Rule{{"a", "x", "y"}}.Body() + "|" + a.Body() + "|1,",
        "U|" + Rule{{"b", "x", "y"}}.Body() + "|" + b.Body() + "|2,"},
       2},
      {"a VDb of the patches sees another body than the rest",
       {{{1, 2}, a.Body()}, {{3}, b.Body()}},
       Patches({1, 3}, {AppendTag("x"), AppendTag("y")}),
       {a.Body() + "{2,}", Rule{{"a", "x", "y"}}.Body() + "{1,}", Rule{{"b", "x", "y"}}.Body() + "{3,}"},
       {"U|" + Rule{{"a", "x", "y"}}.Body() + "|" + a.Body() + "|1,",
        "U|" + Rule{{"b", "x", "y"}}.Body() + "|" + b.Body() + "|3,"},
       4},
      {"patches that bring the body back report it as written again",
       {{{1}, Rule{{}, 4}.Body()}},
       Patches({1}, {Patch("priority", Op::SET, {{}, 9}), Patch("priority", Op::SET, {{}, 4})}),
       {Rule{{}, 4}.Body() + "{1,}"}, {"I|" + Rule{{}, 4}.Body() + "|-|1,"}, 0},
      {"patches that change nothing",
       {{{1}, Rule{{}, 4}.Body()}},
       Patches({1}, {Patch("priority", Op::SET, {{}, 4}), Patch("priority", Op::SET, {{}, 4})}),
       {Rule{{}, 4}.Body() + "{1,}"}, {}, 0},
      {"patches split by a put to one of their VDbs",
       {{{1, 2}, base}},
       [&](UpdatesBuilder& u) {
         // After x and y on both VDbs, the put resets VDb 2 to tag b, and z then goes to both: VDb
         // 1 ends with x, y, z and VDb 2 with b, z. Grouping the patches across the put would lose
         // this order. The record {1,2} is deleted and two are put, hence 3 writes.
         Patches({1, 2}, {AppendTag("x"), AppendTag("y")})(u);
         u.BuildPut(kRule, "r", b.Body(), {2});
         Patches({1, 2}, {AppendTag("z")})(u);
       },
       {Rule{{"b", "z"}}.Body() + "{2,}", Rule{{"x", "y", "z"}}.Body() + "{1,}"},
       {"U|" + Rule{{"b", "z"}}.Body() + "|" + base + "|2,", "U|" + Rule{{"x", "y", "z"}}.Body() + "|" + base + "|1,"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Run(c.stored, c.requests);
    ASSERT_TRUE(out.status.ok()) << out.status.message;
    std::vector<std::string> records = out.records, want_records = c.records;
    // Both sides are sorted because the cases make no claim about the order of records or changes.
    std::sort(records.begin(), records.end());
    std::sort(want_records.begin(), want_records.end());
    EXPECT_EQ(records, want_records);
    std::vector<std::string> changes = out.changes;
    std::sort(changes.begin(), changes.end());
    std::vector<std::string> want = c.changes;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(changes, want);
    EXPECT_EQ(out.writes, c.writes);
  }
}

TEST_F(PatchRunTest, AFailingPatchFailsTheTransactionAsOneByOne) {
  // In the first case the stored rule has no tags, so after two appends the highest index INSERT
  // accepts is 2, and 5 is refused. In the second, setting `self` to an empty body leaves the
  // following append nothing to patch. In the third, the lone byte 0xff is an unfinished varint
  // and can't be parsed, though its operation is valid.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> patches;
    std::string message;
  } cases[] = {
      {"an index past the end after appends",
       {AppendTag("x"), AppendTag("y"), Patch("tags", Op::INSERT, {{"z"}}, 5)},
       "Index provided is greater than one beyond the last item in the repeated field"},
      {"a patch after one that emptied the body",
       {AppendTag("x"), Patch("self", Op::SET, Rule{{}, 0, true}), AppendTag("y")},
       "PATCH type=talvor.ozn.readtest.RuleMsg id=r has no object body"},
      {"an undecodable value", {AppendTag("x"), {"\xff", AppendTag("y").second}},
       "Failed to decode patch body of type talvor.ozn.readtest.RuleMsg and id r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Run({{{1}, Rule{}.Body()}}, Patches({1}, c.patches));
    EXPECT_EQ(out.status.code, Status::INVALID_ARGUMENT);
    EXPECT_EQ(out.status.message, c.message);
  }
}

// REMOVEs and APPENDs of a run go through an index of the list; each case
// checks the run against the same patches in a transaction each.
TEST_F(PatchRunTest, ListEditsOfARunAsOneByOne) {
  using Marks = std::vector<std::pair<std::string, std::string>>;
  auto remove = [](const char* field, const std::string& text, int unknown = -2) {
    return Mark(field, Op::REMOVE, RuleText(text, unknown));
  };
  auto append = [](const char* field, const std::string& text) { return Mark(field, Op::APPEND, RuleText(text)); };
  auto tag = [&](int op, const std::string& t, int index = -1) {
    return Mark("tags", op, RuleText("tags: '" + t + "'"), index);
  };
  // A long mix of removals and appends, large enough that a mistake in tracking positions within
  // the list should show.
  Marks sync;
  std::string many = "name: 'r'";
  constexpr int kMany = 200;
  for (int i = 0; i < kMany; ++i) {
    many += " tags: 't" + std::to_string(i) + "'";
    // 73 and 200 share no factor, so this visits each stored tag exactly once in scattered order:
    // t0, t73, t146, t19 and so on.
    sync.push_back(tag(Op::REMOVE, "t" + std::to_string(i * 73 % kMany)));
    // Fifty appends of tags that also occur in the stored list, some before and some after the
    // REMOVE of the same tag. A REMOVE takes the first equal element, so the appended copy is the
    // one that stays.
    if (i % 4 == 0) sync.push_back(tag(Op::APPEND, "t" + std::to_string(i * 31 % kMany)));
  }

  // Two traces. Equal elements: a,b,a,c,a loses a twice and becomes b,c,a; appending b gives
  // b,c,a,b; removing b takes the front one; removing a and c leaves b. Other marks: a,b,c,d
  // becomes a,d; INSERT at 1 gives a,x,d; removing a gives x,d; UPDATE at 0 gives y,d; removing d
  // and appending z gives y,z. The last REMOVE finds no x, since the UPDATE replaced it.
  const struct {
    const char* name;
    std::string stored;
    Marks patches;
    // With nullptr the case is judged only against the one-by-one run.
    const char* want;  // the rule after the patches, or the failure's text
    bool ok = true;
  } cases[] = {
      {"equal elements: each REMOVE takes the first",
       RuleText("name: 'r' tags: ['a', 'b', 'a', 'c', 'a']"),
       {tag(Op::REMOVE, "a"), tag(Op::REMOVE, "a"), tag(Op::APPEND, "b"), tag(Op::REMOVE, "b"),
        remove("tags", "tags: ['a', 'c']")},
       R"(name: "r" tags: "b")"},
      {"REMOVE of what the list lacks",
       RuleText("name: 'r' tags: ['a', 'b']"),
       {tag(Op::REMOVE, "z"), tag(Op::REMOVE, "z"), tag(Op::REMOVE, "b"), tag(Op::REMOVE, "b")},
       R"(name: "r" tags: "a")"},
      {"REMOVE of elements appended in the run",
       RuleText("name: 'r' tags: ['a', 'b']"),
       {tag(Op::REMOVE, "b"), tag(Op::REMOVE, "z"), tag(Op::APPEND, "a"), tag(Op::APPEND, "x"), tag(Op::APPEND, "a"),
        tag(Op::REMOVE, "a"), tag(Op::REMOVE, "x"), tag(Op::REMOVE, "a"), tag(Op::APPEND, "c")},
       R"(name: "r" tags: "a" tags: "c")"},
      {"messages are equal by their bytes, not by their fields",
       RuleText("name: 'r' pairs { left: 1 } pairs { left: 1 right: 0 } pairs { left: 1 } pairs { left: 2 } "
                "pairs { left: 1 }",
                2),
       {remove("pairs", "pairs { left: 1 right: 0 }"), remove("pairs", "pairs { left: 1 }"),
        remove("pairs", "pairs { left: 1 }"), append("pairs", "pairs { left: 1 right: 0 }"),
        remove("pairs", "pairs { left: 1 }", 0)},
       R"(name: "r" pairs { left: 2 } pairs { left: 1 right: 0 })"},
      {"numbers by value: -0 equals 0, NaN equals nothing",
       RuleText("name: 'r' ratios: [0, nan, -0, 1.5, nan]"),
       {remove("ratios", "ratios: -0"), remove("ratios", "ratios: nan"), remove("ratios", "ratios: 0"),
        append("ratios", "ratios: -0"), remove("ratios", "ratios: 1.5")},
       R"(name: "r" ratios: nan ratios: nan ratios: -0)"},
      {"the object's unknown fields stay",
       RuleText("name: 'r' tags: ['a', 'b', 'c']", -1),
       {tag(Op::REMOVE, "a"), tag(Op::REMOVE, "c"), tag(Op::APPEND, "d")},
       R"(name: "r" tags: "b" tags: "d" 99: 1)"},
      {"other marks of the list see it as the edits before left it",
       RuleText("name: 'r' tags: ['a', 'b', 'c', 'd']"),
       {tag(Op::REMOVE, "b"), tag(Op::REMOVE, "c"), tag(Op::INSERT, "x", 1), tag(Op::REMOVE, "a"),
        tag(Op::UPDATE, "y", 0), Patch("priority", Op::SET, {{}, 3}), tag(Op::REMOVE, "d"), tag(Op::APPEND, "z"),
        tag(Op::REMOVE, "x")},
       R"(name: "r" priority: 3 tags: "y" tags: "z")"},
      {"the list replaced between the edits",
       RuleText("name: 'r' tags: ['a', 'b', 'c']"),
       {tag(Op::REMOVE, "a"), tag(Op::REMOVE, "b"), Mark("self", Op::SET, RuleText("name: 'r' tags: ['c', 'c', 'd']")),
        tag(Op::REMOVE, "c"), tag(Op::REMOVE, "d"), Mark("tags", Op::CLEAR, ""), tag(Op::APPEND, "e"),
        tag(Op::APPEND, "e"), tag(Op::REMOVE, "e"), Mark("tags", Op::SET, RuleText("tags: ['f', 'g']")),
        tag(Op::REMOVE, "g")},
       R"(name: "r" tags: "f")"},
      {"a full sync of many elements", RuleText(many), sync, nullptr},
      {"REMOVEs that empty the body fail the next patch",
       RuleText("tags: ['a', 'b']"),
       {tag(Op::REMOVE, "a"), tag(Op::REMOVE, "b"), tag(Op::APPEND, "c")},
       "PATCH type=talvor.ozn.readtest.RuleMsg id=r has no object body", false},
      {"a REMOVE without elements after indexed ones",
       RuleText("name: 'r' tags: ['a', 'b', 'c']"),
       {tag(Op::REMOVE, "a"), tag(Op::REMOVE, "b"), Mark("tags", Op::REMOVE, RuleText("name: 'r'"))},
       "Value to be removed not provided", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Requests> each;
    // One transaction per patch, so no two patches share a run and the outcome serves as the
    // reference.
    for (const auto& patch : c.patches) each.push_back(Patches({1}, {patch}));
    Outcome one_by_one = RunEach({{{1}, c.stored}}, each);
    Outcome run = Run({{{1}, c.stored}}, Patches({1}, c.patches));
    EXPECT_EQ(run.status.code, one_by_one.status.code);
    EXPECT_EQ(run.status.message, one_by_one.status.message);
    if (!c.ok) {
      EXPECT_EQ(run.status.message, c.want);
      continue;
    }
    ASSERT_TRUE(run.status.ok()) << run.status.message;
    // Only the records are compared: the one-by-one run reports changes and writes for each
    // transaction, so those differ from a single run by nature.
    EXPECT_EQ(run.records, one_by_one.records);
    ASSERT_EQ(run.records.size(), 1u);
    if (c.want == nullptr) continue;
    const std::string& record = run.records.front();
    // Cuts off the "{1,}" that RunEach appended. The search goes from the end because the body is
    // binary and may itself contain a '{' byte.
    auto result = RuleSchema().ParseMessage(kRule, record.substr(0, record.rfind('{')));
    ASSERT_TRUE(result);
    // The text form prints unknown fields by number, which is how the case with "99: 1" can see
    // that the field survived.
    EXPECT_EQ(result->ShortDebugString(), c.want);
  }
}

}  // namespace
}  // namespace ozn::velkdb
