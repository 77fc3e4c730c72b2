// The firewall's text helpers and the rule library's lines in the agent's
// log.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agents/config/dfw/dfw_text.h"
#include "common/testing/log_capture.h"
#include "agents/config/runtime/logger.h"
#include "lumofw/l7_tables.h"

namespace CfgAgent::testing {
namespace {

// Checks text conversions against literal results, then the way a library log line takes into the
// agent's log. LibraryLine plays the rule library: it packs its arguments into a va_list, the form
// vdfwLogger takes, and hands them on. The tests share no objects, but the schedule test changes
// the TZ variable of the whole process and puts it back at its end, and the log test sets the
// agent's log level for its own scope.
void LibraryLine(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vdfwLogger(level, format, args);
  va_end(args);
}

TEST(DfwTextTest, IdsMacsAndFilterTypes) {
  EXPECT_EQ(UuidToText(0, 0), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(UuidToText(0x0123456789abcdefull, 0xfedcba9876543210ull), "01234567-89ab-cdef-fedc-ba9876543210");
  const uint8_t mac[6] = {0x00, 0x50, 0x56, 0xab, 0x0c, 0xff};
  EXPECT_EQ(MacToText(mac), "00:50:56:ab:0c:ff");
  struct Case {
    const char* agent;
    uint32_t type;
    const char* text;
    const char* back;
  };
  // An unknown or empty agent name gives type 3, and type 3 turns back into talvor-sfw, so the way
  // there and back does not keep an unknown name.
  for (const Case& c : {Case{"talvor-sfw", 0, "dfw", "talvor-sfw"}, Case{"talvor-si", 1, "si", "talvor-si"},
                        Case{"talvor-sfw2", 3, "invalid", "talvor-sfw"}, Case{"", 3, "invalid", "talvor-sfw"}}) {
    SCOPED_TRACE(c.agent);
    EXPECT_EQ(AgentNameToFilterType(c.agent), c.type);
    EXPECT_STREQ(FilterTypeToText(c.type), c.text);
    EXPECT_STREQ(FilterTypeToAgentName(c.type), c.back);
  }
  CInvalidRuleException refused(1234, 5, 6);
  EXPECT_STREQ(refused.message, "invaid rule: 1234");
  EXPECT_EQ(refused.right, 6u);
}

TEST(DfwTextTest, AFilterIsNamedByItsVifOrElseItsFilterName) {
  FilterEntry filter;
  filter.agentName = std::string(40, 'a');
  filter.filterName = "nic-1.eth0.talvor-sfw";
  filter.vifId = std::string(70, 'v');
  marrow_port_ port;
  // Filling the port with 0x5a first shows which bytes MakeFilterPort writes itself; a byte it
  // left alone would not read as zero below.
  std::memset(&port, 0x5a, sizeof port);
  MakeFilterPort(filter, port);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&port);
  // Over-long names are cut to leave room for the terminator: 70 characters become 63 and 40
  // become 31.
  EXPECT_EQ(std::string(port.identifier), std::string(63, 'v'));
  EXPECT_EQ(std::string(port.agent), std::string(31, 'a'));
  // The OR is zero only if each of the three bytes before the kind byte is zero.
  EXPECT_EQ(bytes[96] | bytes[97] | bytes[98], 0);
  EXPECT_EQ(bytes[99], MARROW_PORT_VIF);

  // The same port is filled again, so the shorter name must end with its own terminator or the old
  // run of v would show behind it.
  filter.vifId.clear();
  MakeFilterPort(filter, port);
  EXPECT_STREQ(port.identifier, "nic-1.eth0.talvor-sfw");
  EXPECT_EQ(bytes[63], 0);
  EXPECT_EQ(bytes[99], MARROW_PORT_FILTER);
}

TEST(DfwTextTest, DayNamesAndTheirNeighbours) {
  struct Case {
    const char* name;
    int number;
    const char* next;
    const char* previous;
  };
  // Names match in capitals only. The week wraps at both ends, and an unknown name gives -1 and
  // empty neighbours.
  for (const Case& c : {Case{"SUNDAY", 0, "MONDAY", "SATURDAY"}, Case{"WEDNESDAY", 3, "THURSDAY", "TUESDAY"},
                        Case{"SATURDAY", 6, "SUNDAY", "FRIDAY"}, Case{"Monday", -1, "", ""}, Case{"", -1, "", ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DayNameToNumber(c.name), c.number);
    EXPECT_EQ(NextDayName(c.name), c.next);
    EXPECT_EQ(PreviousDayName(c.name), c.previous);
  }
  std::list<std::string> days{"FRIDAY", "SATURDAY"};
  ShiftDayNamesForward(days);
  EXPECT_EQ(days, (std::list<std::string>{"SATURDAY", "SUNDAY"}));
  LumoFirewall::_FWAttrKey key{};
  key.keyID = LumoFirewall::FW_ATTR_TB_TZ_ID;
  EXPECT_TRUE(IsTimeBasedAttrKey(key));
  key.keyID = LumoFirewall::FW_ATTR_CTX_PROFILE_ID;
  EXPECT_FALSE(IsTimeBasedAttrKey(key));
}

TEST(DfwTextTest, ScheduleTextsReadAsUtcOrLocalTime) {
  const char* saved = std::getenv("TZ");
  // The value is copied before setenv, which may invalidate what getenv returned; afterwards the
  // old pointer serves only as a test for null.
  const std::string savedTz = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const boost::posix_time::ptime april(boost::gregorian::date(2021, 4, 1), boost::posix_time::hours(8));
  // Numbers are written without leading zeros, so 08:00 becomes 8:0.
  EXPECT_EQ(PtimeToScheduleText(april), "4/1/2021,8:0");
  std::string zone = "utc";
  // 1 April 2021 00:00 UTC is 1617235200, and 8 hours add 28800. The zone is passed by reference
  // and comes back in capitals.
  EXPECT_EQ(ScheduleTextToTime("4/1/2021,8:0", zone), 1617264000) << "read as UTC";
  EXPECT_EQ(zone, "UTC");
  std::string local = "Local";
  // The host's zone is UTC here, so the local reading gives the same number; padded digits are
  // read as well.
  EXPECT_EQ(ScheduleTextToTime("04/01/2021,08:00", local), 1617264000);
  // Zero is the failure result, here for a month or hour out of range, a missing time, text left
  // over and an empty text.
  for (const char* bad : {"13/1/2021,8:0", "4/1/2021,25:0", "4/1/2021", "4/1/2021,8:0 and more", ""}) {
    SCOPED_TRACE(bad);
    std::string z = "UTC";
    EXPECT_EQ(ScheduleTextToTime(bad, z), 0);
  }
  if (saved) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(DfwTextTest, LibraryLinesReachTheLogAsTheyAre) {
  ozn::testing::ScopedLevel level(cfgAgentLogLevel, 5);
  ozn::testing::LogCapture log;
  // 1023 characters are the longest line that goes through; one more and a notice with the length
  // and the bare format takes its place.
  const std::string longest(1023, 'x');
  LibraryLine(4, "%s", longest.c_str());
  LibraryLine(4, "%s", (longest + "y").c_str());
  // The percent signs come in through an argument and must not be read as a format a second time.
  LibraryLine(4, "rate %s of %d", "%1 and %2", 3);
  LibraryLine(6, "%s", "a line above the agent's level");
  const std::string text = log.Stop();
  EXPECT_NE(text.find(longest), std::string::npos);
  EXPECT_EQ(text.find(longest + "y"), std::string::npos);
  EXPECT_NE(text.find("dfw: bad length (1024) of log message, format is %s"), std::string::npos) << text;
  EXPECT_NE(text.find("rate %1 and %2 of 3"), std::string::npos);
  EXPECT_EQ(text.find("a line above the agent's level"), std::string::npos);
}

}  // namespace
}  // namespace CfgAgent::testing
