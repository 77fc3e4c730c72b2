/*
 * Runs write requests against a real database and checks three results: the records left, the
 * changes reported and the number of keys written. Store puts raw records in place, Run feeds
 * requests to an UpdatesBuilder, calls Build and writes the batch it produced, and Records reads
 * the database back as text. A record's key is the object key followed by a code for its set of
 * VDbs, so changing that set moves the record to another key, while a new body under the same set
 * overwrites in place. Run must come before Records, since Build's output reaches the database
 * through Run's WriteTxn.
 */
#include "store/server/updates_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "common/testing/temp_dir.h"
#include "store/server/codec.h"
#include "store/server/tests/fixture.h"

namespace ozn::velkdb {
namespace {

using test::kPort;
using test::kSwitch;

// A stored record: object id, VDbs (none: a key without code), body.
struct Stored {
  std::string id;
  std::optional<VDbSet> vdbs;
  std::string body;
};

// The opening brace makes the length 1, so a comma goes in once a first id is there: {1,3} gives
// "{1,3}", an empty set "{}".
std::string Ids(const VDbSet& ids) {
  std::string out = "{";
  for (VDbId id : ids) out += (out.size() > 1 ? "," : "") + std::to_string(id);
  return out + "}";
}

// Renders a change as kind, new id and body, old body, VDbs: "U sw:B<-A {2}". A missing body
// prints as "-" and a missing new id as nothing, so a deletion starts "D :-<-".
std::string Describe(char kind, const ObjectChange& c) {
  std::string out(1, kind);
  out += " " + c.new_object.id().value_or("") + ":" + c.new_object.body().value_or("-");
  out += "<-" + c.old_object.body().value_or("-") + " " + Ids(c.vdb_ids);
  return out;
}

class UpdatesBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.Open((dir_.path() / "db").string()).ok()); }

  // Bypasses the builder, so a test can start from states such as a key without a code. The value
  // gets one leading zero byte before the body, which Records strips again.
  void Store(const std::vector<Stored>& records) {
    std::vector<KeyValue> puts;
    for (const Stored& r : records) {
      puts.emplace_back(EncodeObjectKey(schema_, kSwitch, r.id) + (r.vdbs ? EncodeVDbSet(*r.vdbs) : ""),
                        std::string(1, '\0') + r.body);
    }
    ASSERT_TRUE(db_.WriteTxn(puts, {}, false).ok());
  }

  // "id:body{vdbs}" of every stored record, in key order; "~" marks a key
  // without code.
  std::vector<std::string> Records() {
    std::vector<KeyValue> records;
    EXPECT_TRUE(db_.PrefixFilter(nullptr, std::string(1, kObjectPrefix), records).ok());
    std::vector<std::string> out;
    for (const auto& [key, value] : records) {
      std::string type, id, code;
      EXPECT_TRUE(DecodeObjectKey(schema_, key, &type, &id, &code));
      out.push_back(id + ":" + value.substr(1) + (code.empty() ? "~" : Ids(RecordVDbs(code))));
    }
    // Sorts the rendered text, which is what the expected lists must follow: "a:A3{3}" comes
    // before "a:A{2}" because '3' sorts before '{'.
    std::sort(out.begin(), out.end());
    return out;
  }

  struct Result {
    std::vector<std::string> changes;
    size_t writes = 0;
  };

  // The requests only queue work in the builder; Build turns it into puts, deletes and change
  // lists, and must leave nothing pending. The batch is then written so that Records can see the
  // outcome.
  Result Run(const std::function<void(UpdatesBuilder&)>& requests) {
    UpdatesBuilder builder(schema_, db_);
    requests(builder);
    std::vector<KeyValue> puts;
    std::vector<std::string> deletes;
    ObjectChanges updated, idempotent, deleted;
    Status status = builder.Build(puts, deletes, updated, idempotent, deleted, nullptr);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(builder.pending_objects(), 0u);
    Result result;
    for (const auto& c : updated) result.changes.push_back(Describe('U', c));
    for (const auto& c : idempotent) result.changes.push_back(Describe('I', c));
    // The new object of a deletion carries no id, so the id is taken from the old one and
    // appended.
    for (const auto& c : deleted) result.changes.push_back(Describe('D', c) + " old " + *c.old_object.id());
    std::sort(result.changes.begin(), result.changes.end());
    // Counts keys touched, not changes: moving one record to another key is a put plus a delete,
    // so 2.
    result.writes = puts.size() + deletes.size();
    EXPECT_TRUE(db_.WriteTxn(puts, deletes, false).ok());
    return result;
  }

  const Schema& schema_ = test::FixtureSchema();
  ozn::testing::TempDir dir_{"updates_builder"};
  // Declared after dir_, so it is destroyed first, while the directory object still exists.
  DbAccess db_{nullptr};
};

TEST_F(UpdatesBuilderTest, WritesAcrossVDbs) {
  using B = UpdatesBuilder;
  // Reported changes and writes are checked apart because they can differ. The same body put into
  // a key without code is reported as idempotent, yet costs 2 writes: the key with the code is put
  // and the bare one deleted. A key without code counts as VDb 1, so copying it to 2 gives {1,2}.
  const struct {
    const char* name;
    std::vector<Stored> before;
    std::function<void(B&)> requests;
    std::vector<std::string> after;
    std::vector<std::string> changes;
    size_t writes;
  } cases[] = {
      {"new body into one VDb of two",
       {{"sw", VDbSet{1, 2}, "A"}},
       [](B& b) { b.BuildPut(kSwitch, "sw", "B", {2}); },
       {"sw:A{1}", "sw:B{2}"},
       {"U sw:B<-A {2}"},
       3},  // A's key rewritten (put + delete), B's key put
      {"same body again",
       {{"sw", VDbSet{1}, "A"}},
       [](B& b) { b.BuildPut(kSwitch, "sw", "A", {1}); },
       {"sw:A{1}"},
       {"I sw:A<-- {1}"},
       0},
      {"same body into a key without code gains the code",
       {{"sw", std::nullopt, "A"}},
       [](B& b) { b.BuildPut(kSwitch, "sw", "A", {1}); },
       {"sw:A{1}"},
       {"I sw:A<-- {1}"},
       2},
      {"copy keeps VDb 1 of a key without code",
       {{"sw", std::nullopt, "A"}},
       [](B& b) { b.BuildCopy(kSwitch, "sw", 1, {2}); },
       {"sw:A{1,2}"},
       {"U sw:A<-- {2}"},
       2},
      {"copy from a VDb without the object is skipped",
       {{"sw", VDbSet{1}, "A"}},
       [](B& b) { b.BuildCopy(kSwitch, "sw", 3, {2}); },
       {"sw:A{1}"},
       {},
       0},
      {"many objects read in one pass: stored, new and untouched interleaved, ids extending others",
       {{"a", VDbSet{1}, "A"}, {"ab", VDbSet{1}, "B"}, {"b", VDbSet{1}, "Q"}, {"c", VDbSet{1}, "C"},
        {"e", VDbSet{1}, "E"}},
       [](B& b) {
         // Of the six requests, "a" and "c" repeat the stored body and write nothing; "ab", "d"
         // and "f" cost one put each and "e" one delete, hence 4. "b" is not requested and must
         // stay, and "a" must not pick up the record of "ab".
         b.BuildPut(kSwitch, "a", "A", {1});
         b.BuildPut(kSwitch, "ab", "B2", {1});
         b.BuildPut(kSwitch, "c", "C", {1});
         b.BuildPut(kSwitch, "d", "D", {1});
         b.BuildDelete(kSwitch, "e", {1});
         b.BuildPut(kSwitch, "f", "X", {1});
       },
       {"a:A{1}", "ab:B2{1}", "b:Q{1}", "c:C{1}", "d:D{1}", "f:X{1}"},
       {"D :-<-E {1} old e", "I a:A<-- {1}", "I c:C<-- {1}", "U ab:B2<-B {1}", "U d:D<-- {1}", "U f:X<-- {1}"},
       4},
      {"delete of the last VDb",
       {{"sw", VDbSet{1}, "A"}},
       [](B& b) { b.BuildDelete(kSwitch, "sw", {1}); },
       {},
       {"D :-<-A {1} old sw"},
       1},
      {"delete where the object is not",
       {{"sw", VDbSet{1}, "A"}},
       [](B& b) { b.BuildDelete(kSwitch, "sw", {2}); },
       {"sw:A{1}"},
       {},
       0},
      {"put then delete in one transaction",
       {},
       [](B& b) {
         // The delete cancels the queued put before anything was stored, so there is neither a
         // change nor a write.
         b.BuildPut(kSwitch, "sw", "A", {2});
         b.BuildDelete(kSwitch, "sw", {2});
       },
       {},
       {},
       0},
      {"bodies swapped between two VDbs",
       {{"sw", VDbSet{1}, "A"}, {"sw", VDbSet{2}, "B"}},
       [](B& b) {
         b.BuildPut(kSwitch, "sw", "B", {1});
         b.BuildPut(kSwitch, "sw", "A", {2});
       },
       {"sw:A{2}", "sw:B{1}"},
       {"U sw:A<-B {2}", "U sw:B<-A {1}"},
       2},  // each record takes the other's key
      {"new object in two VDbs, another moved",
       {{"old", VDbSet{1}, "A"}},
       [](B& b) {
         // "new" is one put for both VDbs; "old" goes from {1} to {1,3}, a put and a delete, which
         // makes 3.
         b.BuildPut(kSwitch, "new", "N", {1, 3});
         b.BuildCopy(kSwitch, "old", 1, {3});
       },
       {"new:N{1,3}", "old:A{1,3}"},
       {"U new:N<-- {1,3}", "U old:A<-- {3}"},
       3},
      {"flush cancels earlier puts of the type and deletes each stored object once",
       {{"a", VDbSet{1, 2}, "A"}, {"a", VDbSet{3}, "A3"}, {"b", VDbSet{1}, "B"}},
       [](B& b) {
         // The flush drops "fresh" and takes VDb 1 from "a" and "b". "a" shrinks from {1,2} to {2}
         // with a put and a delete, "b" goes with one delete, so 3 writes. The second flush must
         // not report them again.
         b.BuildPut(kSwitch, "fresh", "F", {1});
         b.BuildFlush(kSwitch, {1});
         b.BuildFlush(kSwitch, {1});
       },
       {"a:A3{3}", "a:A{2}"},
       {"D :-<-A {1} old a", "D :-<-B {1} old b"},
       3},
      {"put after flush stays",
       {{"a", VDbSet{1}, "A"}},
       [](B& b) {
         b.BuildFlush(kSwitch, {1});
         b.BuildPut(kSwitch, "a", "A2", {1});
       },
       {"a:A2{1}"},
       {"U a:A2<-A {1}"},
       1},  // the new body takes the old key
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for every case keeps records of one case out of the next; the database
    // opened by SetUp or the case before has to be closed first.
    ASSERT_TRUE(db_.Close());
    ASSERT_TRUE(db_.Open((dir_.path() / ("case" + std::to_string(n++))).string()).ok());
    Store(c.before);
    Result result = Run(c.requests);
    EXPECT_EQ(Records(), c.after);
    EXPECT_EQ(result.changes, c.changes);
    EXPECT_EQ(result.writes, c.writes);
  }
}

// A large transaction reads each object's stored records in one forward
// pass: over short and long stretches of other stored objects, and for
// objects stored or new, every put finds exactly its own old record.
TEST_F(UpdatesBuilderTest, LargeTransactionFindsEachObjectsRecordsAcrossGaps) {
  // Zero padding makes text order equal numeric order, so "o010" follows "o009".
  auto id = [](int i) {
    char text[8];
    std::snprintf(text, sizeof text, "o%03d", i);
    return std::string(text);
  };
  std::vector<Stored> stored;
  for (int i = 0; i < 400; i += 2) stored.push_back({id(i), VDbSet{1}, "S" + std::to_string(i)});
  Store(stored);
  // Gaps of 0, 1, 2 ... ids, then a stored object far past the step limit.
  std::vector<int> puts;
  // The step grows by one each time, giving 0, 1, 3, 6, 10 and so on up to 276, a mix of even ids,
  // which are stored, and odd ones, which are new. The next put is 398.
  for (int i = 0, gap = 0; i < 300; i += 1 + gap, ++gap) puts.push_back(i);
  puts.push_back(398);
  puts.push_back(399);
  std::vector<std::string> expected;
  for (int i : puts) {
    // Even ids show their old body, as in "U o006:N6<-S6 {1}"; odd ones had none, as in "U
    // o003:N3<-- {1}".
    expected.push_back("U " + id(i) + ":N" + std::to_string(i) + "<-" + (i % 2 ? "-" : "S" + std::to_string(i)) +
                       " {1}");
  }
  std::sort(expected.begin(), expected.end());
  Result result = Run([&](UpdatesBuilder& b) {
    // Queued out of key order: the build reads in key order regardless.
    for (auto it = puts.rbegin(); it != puts.rend(); ++it) b.BuildPut(kSwitch, id(*it), "N" + std::to_string(*it), {1});
  });
  EXPECT_EQ(result.changes, expected);
}

TEST_F(UpdatesBuilderTest, FlushByBlockDeletesOnlyThatBlock) {
  Store({{"a", VDbSet{1}, "A"}, {"b", VDbSet{1}, "B"}, {"c", VDbSet{1}, "C"}});
  uint32_t block = schema_.ComputeBlockId(kSwitch, "b", 1024);
  // If "a" or "c" shared b's block, the flush would rightly delete it too and the check below
  // would mean nothing, so the test stops here.
  ASSERT_NE(block, schema_.ComputeBlockId(kSwitch, "a", 1024));
  ASSERT_NE(block, schema_.ComputeBlockId(kSwitch, "c", 1024));
  Result result = Run([&](UpdatesBuilder& b) {
    b.BuildFlushByBlockId(block, {schema_.EncodeObjectTypeId(kPort), schema_.EncodeObjectTypeId(kSwitch)}, {1});
  });
  EXPECT_EQ(Records(), (std::vector<std::string>{"a:A{1}", "c:C{1}"}));
  EXPECT_EQ(result.changes, (std::vector<std::string>{"D :-<-B {1} old b"}));
}

}  // namespace
}  // namespace ozn::velkdb
