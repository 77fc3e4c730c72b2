// Time-based attributes of a container: the values as the store gives them
// (key id to texts, in key order), their rewrite into UTC, and the layer-7
// attribute each value becomes.
#pragma once

#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "lumofw/l7_attribute.h"

namespace CfgAgent {

// Key id (TB_DOW_ID to TB_TZ_ID) to the texts listed under it, in order.
using TimeValues = std::map<int, std::list<std::string>>;

// The kernel reads every time against UTC: a zone other than UTC that
// restricts days or a daily window is moved to UTC with the host's offset
// at `now`, a window that then crosses midnight split in two per day.
// A missing zone, start or end the rewrite must read is refused with
// CInvalidAttrValue naming the key; a date or number that does not read
// throws the date library's or the number parser's error.
void normaliseTimeValues(TimeValues& values);
void normaliseTimeValues(TimeValues& values, time_t now);

// Null when the value does not convert (an unknown day, a calendar time
// that does not read, a key that is not a time).
std::unique_ptr<LumoFirewall::CLumoFWL7Attribute> makeTimeAttribute(const std::string& keyName,
                                                                    const std::string& value,
                                                                    const std::string& zone);

}  // namespace CfgAgent
