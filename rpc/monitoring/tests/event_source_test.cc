// Event sources through the C interface and the C++ class: loading and
// customising definitions, the state rules of the interface, and the
// configuration callback.
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "monitoring_fixture.h"
#include "rpc/monitoring/event_source.h"
#include "rpc/monitoring/library_log_level.h"

namespace {

using namespace std::chrono_literals;
using namespace ozn::monitoring;
using namespace ozn::monitoring::testing;
using ozn::testing::CountOf;

// Records every call of the configuration callback.
struct Callbacks {
  // Guards calls: after Start a changed customisations file leads to further callbacks while the
  // test polls Calls().
  std::mutex mutex;
  // One inner vector for each call, in order of arrival, so the outer size is the number of calls
  // and the inner size the number of records handed over.
  std::vector<std::vector<EventTypeCfgSampleChg>> calls;

  // The returned function keeps a pointer to this object, which must therefore outlive the source
  // using it; declare it before the source, so that it is destroyed after it.
  ConfigCallback callback() {
    return [this](EventTypeCfgSampleChg* records, int32_t count) {
      std::lock_guard<std::mutex> lock(mutex);
      // Copies the records, so that later checks do not depend on the caller's array after the
      // callback has returned.
      calls.emplace_back(records, records + count);
      return 0;
    };
  }
  // Returns a copy made under the lock; the caller can go through it while new calls arrive, but
  // has to ask again to see them.
  std::vector<std::vector<EventTypeCfgSampleChg>> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

// The same sixteen bytes as Entity(last), in the struct of the C interface, so a sample set
// through C can be looked up through the C++ class.
EventEntityUuid CEntity(uint8_t last) {
  EventEntityUuid entity;
  const auto uuid = Entity(last);
  std::memcpy(entity.bytes, uuid.data, 16);
  return entity;
}

// Each row is a definitions file of its own, read for feature 5. The value "-" leaves a member
// out. An entry of another feature may be incomplete, but without feature_id nobody can tell whose
// it is, and the whole file is refused. Of the two sample sizes that are too large, 300 does not
// fit the field, while 17 fits and breaks the limit of 16.
TEST(EventSourceDefinitions, OnlyValidDefinitionsOfTheOwnFeatureMakeASource) {
  struct Case {
    const char* what;
    std::vector<Definition> definitions;
    bool created;
  } cases[] = {
      {"other feature may lack members",
       {MakeDefinition("mine", 5, 1), MakeDefinition("theirs", 6, 2, {{"description", "-"}})}, true},
      {"an entry without feature_id", {MakeDefinition("mine", 5, 1), MakeDefinition("bad", 6, 2, {{"feature_id", "-"}})},
       false},
      {"a member missing", {MakeDefinition("mine", 5, 1, {{"threshold", "-"}})}, false},
      {"not a number", {MakeDefinition("mine", 5, 1, {{"sample_size", "four"}})}, false},
      {"too wide for the field", {MakeDefinition("mine", 5, 1, {{"sample_size", "300"}})}, false},
      {"not a boolean", {MakeDefinition("mine", 5, 1, {{"is_disabled", "yes"}})}, false},
      {"sensitivity above 100", {MakeDefinition("mine", 5, 1, {{"sensitivity", "101"}})}, false},
      {"sample size above 16", {MakeDefinition("mine", 5, 1, {{"sample_size", "17"}})}, false},
      {"sample size 0", {MakeDefinition("mine", 5, 1, {{"sample_size", "0"}})}, false},
      {"booleans as 1 and 0", {MakeDefinition("mine", 5, 1, {{"is_disabled", "0"}, {"is_poll_based", "1"}})}, true},
  };
  for (const auto& c : cases) {
    MonitoringFiles files(c.definitions);
    // Set only once the constructor has returned, so a throw leaves it false. Only
    // std::runtime_error counts as a refusal; any other standard exception escapes the handler and
    // fails the test.
    bool created = false;
    try {
      EventSource source(5, "src", files.settings);
      created = true;
      EXPECT_TRUE(source.GetEventType(1)) << c.what;
      // Type 2 either belongs to feature 6 or is absent in the rows that reach this line, so the
      // source must not know it.
      EXPECT_FALSE(source.GetEventType(2)) << c.what;
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(created, c.created) << c.what;
  }
  // A file that is absent and one that is not JSON are refused with the same exception type as a
  // bad entry.
  MonitoringFiles files({MakeDefinition("mine", 5, 1)});
  files.settings.definitions_path = files.dir.file("missing.json");
  EXPECT_THROW(EventSource(5, "src", files.settings), std::runtime_error);
  files.settings.definitions_path = files.dir.Write("broken.json", "{ not json");
  EXPECT_THROW(EventSource(5, "src", files.settings), std::runtime_error);
}

// A repeated type id does not make creation fail: the source is built and the repetition is logged
// once.
TEST(EventSourceDefinitions, TheFirstOfTwoTypesWithOneIdWins) {
  MonitoringFiles files({MakeDefinition("a", 5, 1, {{"threshold", "11"}}), MakeDefinition("b", 5, 1)});
  ozn::testing::LogCapture log(ozn::OZN_INFO);
  EventSource source(5, "src", files.settings);
  const std::string lines = log.Stop();
  EXPECT_EQ(CountOf(lines, "eventTypeId: 1 exists"), 1u) << lines;
  EXPECT_EQ(CountOf(lines, "Creating ConfigMgr for source_id: src, feature_id: 5"), 1u) << lines;
}

// Three copies of the customisations file follow each other, and each leads to exactly one
// callback. The number passed with a copy sets its age, so -50 is newer than -100 and -200 is
// older than both.
TEST(EventSourceDefinitions, CustomisationsAreMergedAtInitAndFollowedAfterStart) {
  MonitoringFiles files({MakeDefinition("a", 5, 1, {{"threshold", "10"}}), MakeDefinition("b", 5, 2),
                         MakeDefinition("c", 5, 3, {{"threshold", "30"}})});
  // "a" differs from its definition, "b" does not, "z" is unknown.
  files.WriteCustomisations("{" + CustomisationJson("a", false, 1, 100, 15) + ", " +
                                CustomisationJson("b", false, 1, 100, 0) + ", " +
                                CustomisationJson("z", false, 1, 100, 0) + "}",
                            -100);
  ozn::testing::LogCapture log(ozn::OZN_INFO);
  Callbacks callbacks;
  EventSource source(5, "src", files.settings);
  // The customised 15 has replaced the defined 10 already in the constructor, before any callback
  // is set or the source is started.
  EXPECT_EQ(source.GetEventType(1)->GetCurrentConfig()->threshold, 15);
  ASSERT_EQ(source.SetConfigCallback(callbacks.callback()), 0);
  ASSERT_EQ(source.Start(), 0);
  auto calls = callbacks.Calls();
  // Read without waiting: Start itself must have made this call. It carries all three types in
  // order of id, customised or not, and no record for the unknown "z".
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 3u);
  EXPECT_EQ(calls[0][0].eventTypeId, 1);
  EXPECT_EQ(calls[0][0].threshold, 15);
  EXPECT_EQ(calls[0][2].eventTypeId, 3);
  EXPECT_EQ(calls[0][2].threshold, 30);

  // A later change of "c" is handed on with one record; "a" is unchanged.
  files.WriteCustomisations("{" + CustomisationJson("a", false, 1, 100, 15) + ", " +
                                CustomisationJson("c", true, 1, 100, 31) + "}",
                            -50);
  ASSERT_TRUE(WaitFor([&] { return callbacks.Calls().size() == 2; }));
  calls = callbacks.Calls();
  // Unlike the first call, a change hands over only the type that changed, so its record is at
  // index 0 whatever its id.
  ASSERT_EQ(calls[1].size(), 1u);
  EXPECT_EQ(calls[1][0].eventTypeId, 3);
  EXPECT_TRUE(calls[1][0].isDisabled);
  EXPECT_EQ(calls[1][0].threshold, 31);

  // An older copy counts as a change too; processing stops at the entry
  // that lacks a member, the ones before it stay applied.
  files.WriteCustomisations("{" + CustomisationJson("a", false, 1, 100, 16) +
                                ", \"b\": {\"is_disabled\": false, \"sampling_interval\": 1, \"sensitivity\": 100,"
                                " \"suppress_alarm\": false, \"suppress_snmp_trap\": false}, " +
                                CustomisationJson("c", false, 1, 100, 32) + "}",
                            -200);
  // The entry for "b" has no threshold. "a" goes from 15 to 16 and is handed on, while "c" comes
  // after the broken entry and is never reached.
  ASSERT_TRUE(WaitFor([&] { return callbacks.Calls().size() == 3; }));
  // Not a wait: no fourth call may follow.
  std::this_thread::sleep_for(300ms);
  calls = callbacks.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2][0].eventTypeId, 1);
  EXPECT_EQ(calls[2][0].threshold, 16);
  // Still the value of the second copy; the 32 of the third was not applied.
  EXPECT_EQ(source.GetEventType(3)->GetCurrentConfig()->threshold, 31);
  const std::string lines = log.Stop();
  // Type 1 changed twice, from 10 to 15 at init and from 15 to 16 later. Type 2 never changed: its
  // first customisation equals the definition, its second is the broken one. Type 3 changed once,
  // to 31.
  EXPECT_EQ(CountOf(lines, "Updated config for eventTypeId: 1, config: "), 2u) << lines;
  EXPECT_EQ(CountOf(lines, "Updated config for eventTypeId: 2"), 0u) << lines;
  EXPECT_EQ(CountOf(lines, "Updated config for eventTypeId: 3"), 1u) << lines;
  EXPECT_EQ(CountOf(lines, "Error processing event config from file: " + files.settings.customisations_path), 1u)
      << lines;
}

// The status values seen here: 0 accepted, 1 type not poll-based, 3 unknown type, 4 call not
// allowed in the present state, 5 start without a configuration callback.
TEST(EventSourceInterface, StateRulesOfTheCInterface) {
  MonitoringFiles files({MakeDefinition("poll", 5, 1), MakeDefinition("intr", 5, 2, {{"is_poll_based", "false"}})});
  // EventSource_Create takes nothing but the feature id, so the paths have to reach it through
  // these shared settings, and they must be in place before the call.
  DefaultMonitoringSettings() = files.settings;
  ozn::testing::LogCapture log(ozn::OZN_INFO);
  EventSourceHandle* handle = EventSource_Create(5);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(EventSource_SetEventInstanceSample(handle, 1, CEntity(1), true, nullptr), 4);
  // The refused start leaves the source usable: once the callback is set, the same handle starts.
  EXPECT_EQ(EventSource_Start(handle), 5);

  // Type 1 is valid; the one unknown id is enough to have the whole call refused.
  const uint16_t unknown[] = {1, 9};
  const uint16_t interrupt[] = {2};
  EXPECT_EQ(EventSource_SetPollCallback(handle, [](uint16_t*, int32_t) {}, unknown, 2), 3);
  EXPECT_EQ(EventSource_SetPollCallback(handle, [](uint16_t*, int32_t) {}, interrupt, 1), 1);
  EXPECT_EQ(EventSource_SetPollCallback(handle, [](uint16_t*, int32_t) {}, nullptr, 0), 0);
  EXPECT_EQ(EventSource_SetConfigCallback(handle, [](EventTypeCfgSampleChg*, int32_t) { return 0; }), 0);
  EXPECT_EQ(EventSource_Start(handle), 0);
  // Starting again is no error: it returns 0 and only logs that there is nothing to do.
  EXPECT_EQ(EventSource_Start(handle), 0);
  // After the start both setters are refused with 4, whatever they are given.
  EXPECT_EQ(EventSource_SetConfigCallback(handle, nullptr), 4);
  EXPECT_EQ(EventSource_SetPollCallback(handle, nullptr, nullptr, 0), 4);
  EXPECT_EQ(EventSource_SetEventInstanceSample(handle, 9, CEntity(1), true, nullptr), 3);
  EXPECT_EQ(EventSource_SetEventInstanceSample(handle, 1, CEntity(1), true, "{\"a\":\n\"b\"}"), 0);
  // Newlines of the context become blanks before they reach the type.
  bool raised = false;
  std::string context;
  // The handle is the address of the EventSource itself, so the cast gives access to the state of
  // its types.
  auto* source = reinterpret_cast<EventSource*>(handle);
  ASSERT_TRUE(source->GetEventType(1)->GetEventInstanceStatus(Entity(1), raised, context));
  EXPECT_TRUE(raised);
  EXPECT_EQ(context, "{\"a\": \"b\"}");
  // Entity 2 never had a sample; an unknown entity in the list must not disturb the deletion of
  // the known one.
  EventEntityUuid gone[] = {CEntity(1), CEntity(2)};
  EventSource_UpdateDeletedEntities(handle, 1, gone, 2);
  EXPECT_FALSE(source->GetEventType(1)->GetEventInstanceStatus(Entity(1), raised, context));
  EventSource_Destroy(handle);
  EventSource_Destroy(nullptr);
  const std::string lines = log.Stop();
  EXPECT_EQ(CountOf(lines, "No config callback set for feature_id: 5"), 1u) << lines;
  // Type 9 is refused twice above, for the poll callback and for the sample, yet this text appears
  // once.
  EXPECT_EQ(CountOf(lines, "eventTypeId: 9 does not exist"), 1u) << lines;
  EXPECT_EQ(CountOf(lines, "eventTypeId: 2 is not poll-based"), 1u) << lines;
  EXPECT_EQ(CountOf(lines, "EventSource already started. Cannot set config callback."), 1u) << lines;
  EXPECT_EQ(CountOf(lines, "EventSource already started. Nothing to do."), 1u) << lines;
  // The settings are shared by the whole process and still name this test's files, so they are put
  // back to their defaults.
  DefaultMonitoringSettings() = MonitoringSettings();
}

TEST(EventSourceInterface, IdentitiesOfNewSources) {
  MonitoringFiles files({MakeDefinition("poll", 5, 1)});
  DefaultMonitoringSettings() = files.settings;
  ozn::testing::LogCapture log(ozn::OZN_INFO);
  // A null id is refused, as is a null identity; an empty id, further down, is valid and asks for
  // a generated one.
  SourceIdentity no_id{nullptr, 5};
  EXPECT_EQ(EventSource_CreateEx(nullptr), nullptr);
  EXPECT_EQ(EventSource_CreateEx(&no_id), nullptr);
  SourceIdentity empty{"", 5};
  EventSourceHandle* generated = EventSource_CreateEx(&empty);
  ASSERT_NE(generated, nullptr);
  const std::string id = reinterpret_cast<EventSource*>(generated)->source_id();
  // The generated id has the text form of a uuid: 32 lower-case hex digits and 4 dashes make 36
  // characters, with the first dash at index 8.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  EXPECT_EQ(id[8], '-');
  EventSource_Destroy(generated);
  SourceIdentity named{"stats-exporter", 5};
  EventSourceAPI api;
  ASSERT_TRUE(api.CreateEx(&named));
  // Once the object holds a source, CreateEx returns that one and does not apply the new identity;
  // even the one with a null id gives "stats-exporter" back.
  EXPECT_EQ(api.CreateEx(&no_id)->source_id(), "stats-exporter");
  // No configuration callback was set, hence the same 5 as from the C interface.
  EXPECT_EQ(api.Start(), 5);
  api.Destroy();
  // The identity itself is valid; creation fails because of the missing definitions file set on
  // the next line. The constructor's exception ends in a null handle and a log line.
  SourceIdentity bad_feature{"x", 5};
  DefaultMonitoringSettings().definitions_path = files.dir.file("missing.json");
  EXPECT_EQ(EventSource_CreateEx(&bad_feature), nullptr);
  EXPECT_EQ(EventSource_Create(5), nullptr);
  const std::string lines = log.Stop();
  EXPECT_EQ(CountOf(lines, "Fail to create EventSource: Please check SourceIdentity!"), 3u) << lines;
  EXPECT_EQ(CountOf(lines, "Error while creating EventSource for sourceId = x, featureId = 5, exception = ConfigMgr "
                           "Init failed"),
            1u)
      << lines;
  DefaultMonitoringSettings() = MonitoringSettings();
}

// Four threads toggle 25 entities each. Traps are suppressed, so the several hundred transitions
// do not go to the trap script.
TEST(EventSourceInterface, SamplesFromSeveralThreadsLoseNoTransition) {
  MonitoringFiles files({MakeDefinition("busy", 5, 1, {{"suppress_snmp_trap", "true"}})});
  auto source = std::make_unique<EventSource>(5, "src", files.settings);
  ASSERT_EQ(source->SetConfigCallback([](EventTypeCfgSampleChg*, int32_t) { return 0; }), 0);
  ASSERT_EQ(source->Start(), 0);
  constexpr int kThreads = 4, kEntities = 25, kToggles = 4;
  ozn::testing::LogCapture log(ozn::OZN_INFO);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kToggles; ++round) {
        for (int e = 0; e < kEntities; ++e) {
          // Thread t owns the entities from t * 25 to t * 25 + 24, at most 99, which fits the
          // uint8_t. No two threads share an entity, so its samples keep their order: even rounds
          // raise, odd rounds clear.
          source->SetEventInstanceSample(1, Entity(static_cast<uint8_t>(t * kEntities + e)), round % 2 == 0, "");
        }
      }
    });
  }
  // The threads use the source through a reference, so they must have ended before it is
  // destroyed.
  for (auto& thread : threads) thread.join();
  // Destruction drains the queue through the reporters.
  source.reset();
  // Stopped only after the destruction, or the records written while the queue drains would be
  // missing from the count.
  const std::string lines = log.Stop();
  // Every entity was raised and cleared twice, each transition logged once.
  EXPECT_EQ(CountOf(lines, "eventState=\"On\""), size_t(kThreads * kEntities * kToggles / 2));
  // 4 * 25 * 4 = 400 samples, half of them clears: 200 lines here and 200 for the raises.
  EXPECT_EQ(CountOf(lines, "eventState=\"Off\""), size_t(kThreads * kEntities * kToggles / 2));
}

}  // namespace
