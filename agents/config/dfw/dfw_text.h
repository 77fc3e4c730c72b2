// Helpers the firewall application shares: the rule library's log
// callback, the filter-port identification that names a filter in every
// library call and two per-filter settings made through it, text forms of
// ids and filter types, the exception of a refused rule, and the day names
// and calendar times of time-based rules.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <exception>
#include <list>
#include <string>

#include "agents/config/dfw/filter_record.h"
#include "lumofw/lumofw.h"

namespace LumoFirewall {
struct _FWAttrKey;
}

namespace CfgAgent {

// Filter types: the firewall agent, the service-insertion agent, anything else.
enum FilterType : uint32_t { FILTER_TYPE_DFW = 0, FILTER_TYPE_SI = 1, FILTER_TYPE_INVALID = 3 };
inline constexpr const char* kDfwAgentName = "talvor-sfw";
inline constexpr const char* kSiAgentName = "talvor-si";

// The library's log callback: its lines go to the agent's log at the level
// the library computed, under the agent's general threshold.
void vdfwLogger(int level, const char* format, va_list args);

// Bytes 0-63 the VIF id (kind 8) or, without one, the filter name (kind 7);
// bytes 64-95 the agent name; everything else zero.
void MakeFilterPort(const FilterEntry& filter, marrow_port_& port);
// True when the library accepted the setting.
bool SetFilterExportVersion(const FilterEntry& filter, uint32_t version, fwlibhandle_* handle = nullptr);
bool SetFilterFastpathFlag(const FilterEntry& filter, bool flag, fwlibhandle_* handle = nullptr);

std::string UuidToText(uint64_t left, uint64_t right);
// The six bytes in order, "%02x:" separated.
std::string MacToText(const uint8_t* mac);
uint32_t AgentNameToFilterType(const std::string& name);
const char* FilterTypeToText(uint32_t type);
const char* FilterTypeToAgentName(uint32_t type);

// A rule the rule library refuses; the object cache reads the members.
class CInvalidRuleException : public std::exception {
 public:
  CInvalidRuleException(uint32_t ruleId, uint64_t left, uint64_t right);

  uint64_t left;
  uint64_t right;
  char message[50];
};

// The key is one of the time-based attributes (day of week to time zone).
bool IsTimeBasedAttrKey(const LumoFirewall::_FWAttrKey& key);
// "SUNDAY" 0 to "SATURDAY" 6, exact upper case; -1 otherwise.
int DayNameToNumber(const std::string& name);
// Empty for an unknown name.
std::string NextDayName(const std::string& name);
std::string PreviousDayName(const std::string& name);
void ShiftDayNamesForward(std::list<std::string>& names);
// "month/day/year,hour:minute" in the zone (upper-cased in place; "UTC" or
// the host's local time) as seconds since the epoch; 0 when it does not read.
time_t ScheduleTextToTime(const std::string& text, std::string& zone);
// The form ScheduleTextToTime reads, numbers without leading zeros.
std::string PtimeToScheduleText(const boost::posix_time::ptime& time);

}  // namespace CfgAgent
