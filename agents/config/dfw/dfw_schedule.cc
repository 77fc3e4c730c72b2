// Day names and calendar times of time-based rules.
#include <cctype>
#include <ctime>
#include <string>

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"

namespace CfgAgent {

namespace {

const char* const kDays[] = {"SUNDAY", "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY"};
constexpr int kDayCount = 7;
constexpr const char* kSchedulePattern = "%m/%d/%Y,%H:%M";

// The whole text read into a zeroed record; false when it does not match.
bool ReadSchedule(const std::string& text, struct tm& out) {
  out = {};
  const char* end = ::strptime(text.c_str(), kSchedulePattern, &out);
  return end != nullptr && *end == '\0';
}

std::string CalendarText(const struct tm& record) {
  char text[128];
  size_t n = std::strftime(text, sizeof text, "%c", &record);
  return std::string(text, n);
}

}  // namespace

int DayNameToNumber(const std::string& name) {
  for (int i = 0; i < kDayCount; ++i) {
    if (name == kDays[i]) return i;
  }
  return -1;
}

std::string NextDayName(const std::string& name) {
  int day = DayNameToNumber(name);
  return day < 0 ? std::string() : kDays[(day + 1) % kDayCount];
}

std::string PreviousDayName(const std::string& name) {
  int day = DayNameToNumber(name);
  return day < 0 ? std::string() : kDays[(day + kDayCount - 1) % kDayCount];
}

void ShiftDayNamesForward(std::list<std::string>& names) {
  for (std::string& name : names) name = NextDayName(name);
}

time_t ScheduleTextToTime(const std::string& text, std::string& zone) {
  for (char& c : zone) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool utc = zone == "UTC";
  DFW_LOG(LEVEL_TRACE, "dfw: input calender time %1 zone :%2", text, utc ? zone : std::string("local"));
  struct tm record;
  if (!ReadSchedule(text, record)) return 0;
  const time_t now = std::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  if (utc) {
    // The record shifted by what separates UTC from the host's time now.
    struct tm universal;
    ::gmtime_r(&now, &universal);
    record.tm_sec -= universal.tm_sec - local.tm_sec;
    record.tm_min -= universal.tm_min - local.tm_min;
    record.tm_hour -= universal.tm_hour - local.tm_hour;
    record.tm_mday -= universal.tm_mday - local.tm_mday;
    record.tm_mon -= universal.tm_mon - local.tm_mon;
    record.tm_year -= universal.tm_year - local.tm_year;
  }
  record.tm_isdst = local.tm_isdst;
  DFW_LOG(LEVEL_TRACE, utc ? "dfw: converted local time :%1" : "dfw: local time :%1", CalendarText(record));
  return std::mktime(&record);
}

std::string PtimeToScheduleText(const boost::posix_time::ptime& time) {
  const auto date = time.date();
  const auto clock = time.time_of_day();
  return std::to_string(static_cast<int>(date.month())) + "/" + std::to_string(static_cast<int>(date.day())) + "/" +
         std::to_string(static_cast<int>(date.year())) + "," + std::to_string(clock.hours()) + ":" +
         std::to_string(clock.minutes());
}

}  // namespace CfgAgent
