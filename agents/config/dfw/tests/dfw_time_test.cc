// Time-based attributes moved to UTC with the host's offset at the time of
// the build, across a daylight-saving change and across midnight.
#include <gtest/gtest.h>

#include "agents/config/dfw/dfw_time.h"
#include "agents/config/dfw/tests/dfw_time_zone.h"
#include "lumofw/exceptions.h"

namespace CfgAgent::testing {
namespace {

namespace lf = LumoFirewall;

// Runs normaliseTimeValues over tables of time attributes and makeTimeAttribute over single texts.
// Each case of the first test sets the host's zone and passes a fixed build time, because the
// offset comes from those two and not from the schedule's own dates: a start in March and an end
// in April move by the same amount. ScopedTimeZone must be in place before the call and puts the
// old zone back when it goes out of scope.
constexpr time_t kBeforeChange = 1616846400;  // 27 March 2021 12:00 UTC: central Europe at +1
constexpr time_t kAfterChange = 1616932800;   // 28 March 2021 12:00 UTC: at +2
constexpr time_t kEastSummer = 1625140800;    // 1 July 2021 12:00 UTC: east coast at -4

using L = std::list<std::string>;

TimeValues Values(L zone, L days, L window, L start, L end) {
  TimeValues values;
  const std::pair<int, L*> keys[] = {{lf::FW_ATTR_TB_TZ_ID, &zone},
                                     {lf::FW_ATTR_TB_DOW_ID, &days},
                                     {lf::FW_ATTR_TB_INTRV_ID, &window},
                                     {lf::FW_ATTR_TB_ST_ID, &start},
                                     {lf::FW_ATTR_TB_ET_ID, &end}};
  for (const auto& [key, list] : keys) {
    // An empty list leaves its key out, so an empty list among the expected values means that the
    // key must be gone.
    if (!list->empty()) values[key] = *list;
  }
  return values;
}

TEST(DfwTimeTest, WindowsMoveToUtcWithTheHostOffsetOfTheBuild) {
  struct Case {
    const char* name;
    const char* host;
    time_t now;
    TimeValues in;
    TimeValues out;
  };
  const L march{"3/22/2021,0:00"}, april{"4/5/2021,0:00"};
  const L july{"7/2/2021,0:00"}, lastJuly{"7/30/2021,0:00"};
  // Monday 01:30 to 03:00 at +2 is Sunday 23:30 to Monday 1:00. A window may not cross midnight,
  // so it becomes two, each ending in its day number (0 and 1), and the separate day list goes.
  // The start date takes the window's opening time and the end date its closing time before they
  // move: 3/22 01:30 becomes 3/21 23:30, and 4/5 03:00 becomes 4/5 1:00. Without a window the day
  // counts as 0:00 to 23:59.
  const Case cases[] = {
      {"before the change the window stays on its day", kCentralEurope, kBeforeChange,
       Values({"Europe/Berlin"}, {"MONDAY"}, {"01:30,03:00"}, march, april),
       Values({"UTC"}, {"MONDAY"}, {"0:30,2:0"}, {"3/22/2021,0:30"}, {"4/5/2021,2:0"})},
      {"after the change the same window crosses midnight", kCentralEurope, kAfterChange,
       Values({"Europe/Berlin"}, {"MONDAY"}, {"01:30,03:00"}, march, april),
       Values({"UTC"}, {}, {"23:30,23:59,0", "00:00,1:0,1"}, {"3/21/2021,23:30"}, {"4/5/2021,1:0"})},
      {"without a window the whole day moves and splits", kCentralEurope, kAfterChange,
       Values({"cet"}, {"TUESDAY"}, {}, march, april),
       Values({"UTC"}, {}, {"22:0,23:59,1", "00:00,21:59,2"}, {"3/21/2021,22:0"}, {"4/5/2021,21:59"})},
      {"without days the halves stand alone", kCentralEurope, kAfterChange,
       Values({"Europe/Berlin"}, {}, {"01:30,03:00"}, march, april),
       Values({"UTC"}, {}, {"23:30,23:59", "00:00,1:0"}, {"3/21/2021,23:30"}, {"4/5/2021,1:0"})},
      {"west of UTC a late window moves to the next day", kUsEast, kEastSummer,
       Values({"America/New_York"}, {"FRIDAY", "SUNDAY"}, {"22:00,23:00"}, july, lastJuly),
       Values({"UTC"}, {"SATURDAY", "MONDAY"}, {"2:0,3:0"}, {"7/3/2021,2:0"}, {"7/31/2021,3:0"})},
      {"west of UTC a window crosses into the next day", kUsEast, kEastSummer,
       Values({"America/New_York"}, {"FRIDAY"}, {"19:00,22:00"}, july, lastJuly),
       Values({"UTC"}, {}, {"23:0,23:59,5", "00:00,2:0,6"}, {"7/2/2021,23:0"}, {"7/31/2021,2:0"})},
      {"a host at UTC only rewrites the texts", "UTC0", kAfterChange,
       Values({"Local"}, {"MONDAY"}, {"09:05,10:00"}, {"03/02/2021,07:00"}, april),
       Values({"UTC"}, {"MONDAY"}, {"9:5,10:0"}, {"3/2/2021,9:5"}, {"4/5/2021,10:0"})},
      {"a zone of UTC in any case changes nothing else", kCentralEurope, kAfterChange,
       Values({"utc"}, {"MONDAY"}, {"01:30,03:00"}, march, april),
       Values({"UTC"}, {"MONDAY"}, {"01:30,03:00"}, march, april)},
      {"start and end alone keep their zone", kCentralEurope, kAfterChange,
       Values({"Europe/Berlin"}, {}, {}, march, april), Values({"EUROPE/BERLIN"}, {}, {}, march, april)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTimeZone zone(c.host);
    // The call rewrites the values in place, so it works on a copy of the case's input.
    TimeValues values = c.in;
    normaliseTimeValues(values, c.now);
    // The whole map is compared, so a key left behind fails the case as much as a wrong value.
    EXPECT_EQ(values, c.out);
  }
}

TEST(DfwTimeTest, TimeValuesBecomeAttributesOrNothing) {
  ScopedTimeZone zone("UTC0");
  auto day = makeTimeAttribute("TB_DOW_ID", "SATURDAY", "UTC");
  ASSERT_NE(day, nullptr);
  EXPECT_EQ(day->getKeyID(), lf::FW_ATTR_TB_DOW_ID);
  // Days are numbered from Sunday as 0, which makes Saturday 6.
  EXPECT_EQ(day->getUInt(), 6u);
  auto start = makeTimeAttribute("TB_ST_ID", "3/21/2021,23:30", "UTC");
  ASSERT_NE(start, nullptr);
  // 21 March 2021 00:00 UTC is 1616284800, and 23:30 adds 84600 seconds.
  EXPECT_EQ(start->getUInt(), 1616369400u);
  auto window = makeTimeAttribute("TB_INTRV_ID", "23:30,23:59,0", "UTC");
  ASSERT_NE(window, nullptr);
  // A window stays text, with the day number that a split at midnight appends.
  EXPECT_EQ(window->getInterval(), "23:30,23:59,0");
  struct Case {
    const char* key;
    const char* value;
  };
  // A value that cannot be read, a key that is not time-based and an unknown key all give null. So
  // does the zone key: the zone is passed beside the value and makes no attribute of its own.
  for (const Case& c : {Case{"TB_DOW_ID", "monday"}, Case{"TB_ET_ID", "4/31/2021,10:00 or so"},
                        Case{"TB_TZ_ID", "UTC"}, Case{"PROCESS_HASH", "1"}, Case{"FQDN", "a.example"},
                        Case{"NO_SUCH_KEY", "1"}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(makeTimeAttribute(c.key, c.value, "UTC"), nullptr);
  }
  // A malformed window throws instead of giving null, so a caller has to be ready for both.
  EXPECT_THROW(makeTimeAttribute("TB_INTRV_ID", "ten to eleven", "UTC"), lf::CInvalidAttrValue);
}

}  // namespace
}  // namespace CfgAgent::testing
