#include "agents/config/dfw/dfw_time.h"

#include <boost/algorithm/string.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"
#include "lumofw/exceptions.h"

namespace CfgAgent {

namespace {

namespace pt = boost::posix_time;
namespace gd = boost::gregorian;
namespace lf = LumoFirewall;

constexpr int kDays = lf::FW_ATTR_TB_DOW_ID;
constexpr int kStart = lf::FW_ATTR_TB_ST_ID;
constexpr int kEnd = lf::FW_ATTR_TB_ET_ID;
constexpr int kWindow = lf::FW_ATTR_TB_INTRV_ID;
constexpr int kZone = lf::FW_ATTR_TB_TZ_ID;
constexpr const char* kUtc = "UTC";
constexpr const char* kWholeDay = "00:00,23:59";
constexpr const char* kDayEnd = "23:59";
constexpr const char* kDayStart = "00:00";
constexpr lf::FwAttrOperator kOperator = 0;

bool Has(const TimeValues& values, int key) {
  auto it = values.find(key);
  return it != values.end() && !it->second.empty();
}

std::string& FirstValue(TimeValues& values, int key) {
  if (!Has(values, key)) throw lf::CInvalidAttrValue(lf::dpID2str(key) + ": no value");
  return values[key].front();
}

std::vector<std::string> Fields(const std::string& text, const char* separators) {
  std::vector<std::string> fields;
  boost::split(fields, text, boost::is_any_of(separators));
  return fields;
}

// A missing field reads as an empty text, which is no number either.
int Number(const std::vector<std::string>& fields, size_t index) {
  return boost::lexical_cast<int>(index < fields.size() ? fields[index] : std::string());
}

// The date library takes 16-bit fields; a wider number must not wrap into
// a valid one.
unsigned short DateField(const std::vector<std::string>& fields, size_t index) {
  const int value = Number(fields, index);
  if (value < 0 || value > std::numeric_limits<unsigned short>::max()) {
    throw std::out_of_range("date field out of range: " + fields[index]);
  }
  return static_cast<unsigned short>(value);
}

// month/day/year,hour:minute; the time of day is not read.
gd::date DatePart(const std::string& text) {
  const auto fields = Fields(text, "/,:");
  return gd::date(DateField(fields, 2), DateField(fields, 0), DateField(fields, 1));
}

struct DailyWindow {
  pt::time_duration start;
  pt::time_duration end;
};

DailyWindow ParseWindow(const std::string& text) {
  const auto fields = Fields(text, ":,");
  return {pt::hours(Number(fields, 0)) + pt::minutes(Number(fields, 1)),
          pt::hours(Number(fields, 2)) + pt::minutes(Number(fields, 3))};
}

// Local time minus UTC, both of the one instant.
pt::time_duration HostOffset(time_t now) {
  struct tm local;
  struct tm universal;
  if (::localtime_r(&now, &local) == nullptr) throw std::runtime_error("could not convert calendar time to local time");
  if (::gmtime_r(&now, &universal) == nullptr) throw std::runtime_error("could not convert calendar time to UTC time");
  return pt::ptime_from_tm(local) - pt::ptime_from_tm(universal);
}

std::string TimeOfDay(const pt::ptime& time) {
  const auto clock = time.time_of_day();
  return std::to_string(clock.hours()) + ":" + std::to_string(clock.minutes());
}

std::string ShiftDay(const std::string& day, int shift) {
  if (shift > 0) return NextDayName(day);
  if (shift < 0) return PreviousDayName(day);
  return day;
}

void ShiftDays(TimeValues& values, const gd::date& local, const gd::date& universal) {
  auto days = values.find(kDays);
  if (days == values.end() || local == universal) return;
  for (std::string& day : days->second) day = ShiftDay(day, local < universal ? 1 : -1);
}

// The window runs from `start` to midnight and from midnight to `end`, each
// half tied to the day it falls on.
void SplitWindow(TimeValues& values, const pt::ptime& localStart, const pt::ptime& start, const pt::ptime& end) {
  std::list<std::string> days;
  if (auto it = values.find(kDays); it != values.end()) {
    days = std::move(it->second);
    values.erase(it);
  }
  const bool sameDate = localStart.date() == start.date();
  const std::pair<std::string, int> halves[] = {
      {TimeOfDay(start) + "," + kDayEnd, sameDate ? 0 : -1},
      {std::string(kDayStart) + "," + TimeOfDay(end), sameDate ? 1 : 0},
  };
  auto& windows = values[kWindow];
  for (const auto& [text, shift] : halves) {
    // Without days the halves stand alone; dropping them would let the rule
    // match all day.
    if (days.empty()) windows.push_back(text);
    for (const std::string& day : days) {
      windows.push_back(text + "," + std::to_string(DayNameToNumber(ShiftDay(day, shift))));
    }
  }
}

}  // namespace

void normaliseTimeValues(TimeValues& values) { normaliseTimeValues(values, std::time(nullptr)); }

void normaliseTimeValues(TimeValues& values, time_t now) {
  std::string& zone = FirstValue(values, kZone);
  boost::to_upper(zone);
  if (zone == kUtc || (!Has(values, kDays) && !Has(values, kWindow))) return;

  const gd::date startDate = DatePart(FirstValue(values, kStart));
  const gd::date endDate = DatePart(FirstValue(values, kEnd));
  const DailyWindow window = ParseWindow(Has(values, kWindow) ? values[kWindow].front() : kWholeDay);
  const pt::ptime localStart(startDate, window.start);
  const pt::ptime localEnd(startDate, window.end);
  const pt::ptime localLast(endDate, window.end);

  const pt::time_duration offset = HostOffset(now);
  const pt::ptime start = localStart - offset;
  const pt::ptime end = localEnd - offset;
  const pt::ptime last = localLast - offset;

  values[kZone] = {kUtc};
  values[kStart] = {PtimeToScheduleText(start)};
  values[kEnd] = {PtimeToScheduleText(last)};
  values[kWindow].clear();
  if (start.date() == end.date()) {
    values[kWindow].push_back(TimeOfDay(start) + "," + TimeOfDay(end));
    ShiftDays(values, localStart.date(), start.date());
    return;
  }
  SplitWindow(values, localStart, start, end);
}

std::unique_ptr<lf::CLumoFWL7Attribute> makeTimeAttribute(const std::string& keyName, const std::string& value,
                                                          const std::string& zone) {
  const lf::_FWAttrKey* key = lf::str2attrkey(keyName);
  if (key == nullptr) return nullptr;
  const auto id = static_cast<lf::FWAttrKeyID>(key->keyID);
  if (key->valueType == lf::FW_ATTR_VALUE_UINT) {
    unsigned long number = 0;
    if (id == kDays) {
      const int day = DayNameToNumber(value);
      if (day < 0) return nullptr;
      number = static_cast<unsigned long>(day);
    } else if (id == kStart || id == kEnd) {
      std::string readZone = zone;
      const time_t seconds = ScheduleTextToTime(value, readZone);
      if (seconds == 0) return nullptr;
      number = static_cast<unsigned long>(seconds);
    } else {
      return nullptr;
    }
    return std::make_unique<lf::CLumoFWL7Attribute>(id, number, kOperator);
  }
  if (key->valueType == lf::FW_ATTR_VALUE_INTERVAL) {
    if (id == kWindow) return std::make_unique<lf::CLumoFWL7Attribute>(id, value, kOperator);
    DFW_LOG(LEVEL_TRACE, "dfw: Not an interval key %1", keyName);
  }
  return nullptr;
}

}  // namespace CfgAgent
