// The checks every container, section and rule of the message cache passes
// before the object cache is rebuilt from them.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agents/config/dfw/dfw_cache.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"
#include "lumofw/l7_tables.h"

namespace CfgAgent {

namespace fw = talvor::ozn::firewall;

namespace {

constexpr uint32_t kLastDirection = fw::RD_BOTH;

bool ActionAccepted(int action) {
  return (action >= fw::RA_DROP && action <= fw::RA_REDIRECTPOLICY) ||
         (action >= fw::RA_DETECT && action <= fw::RA_ALLOW_CONTINUE);
}

bool TypeAccepted(int type) {
  return type == fw::RT_LAYER2 || type == fw::RT_LAYER3 || type == fw::RT_L3REDIRECT || type == fw::RT_NAT ||
         type == fw::RT_IDS;
}

bool ComponentAccepted(int component) {
  return component == fw::CN_DFW || component == fw::CN_SI || component == fw::CN_IDS;
}

template <class Uuid>
std::string IdText(const Uuid& id) {
  return UuidToText(id.left(), id.right());
}

// The pieces between any of the separators; empty ones are dropped.
std::vector<std::string> Split(const std::string& text, const char* separators) {
  std::vector<std::string> pieces;
  std::string piece;
  for (const char c : text) {
    if (std::strchr(separators, c) != nullptr) {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

// A decimal number at the start of the piece (white space and one sign may
// lead; reading stops at the first other character), within [low, high].
bool ReadNumber(const std::string& piece, long low, long high) {
  const char* start = piece.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(start, &end, 10);
  if (end == start || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  return value >= low && value <= high;
}

struct Range {
  long low;
  long high;
};

bool ReadPieces(const std::string& value, const char* separators, const std::vector<Range>& ranges) {
  const std::vector<std::string> pieces = Split(value, separators);
  if (pieces.size() != ranges.size()) return false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!ReadNumber(pieces[i], ranges[i].low, ranges[i].high)) return false;
  }
  return true;
}

}  // namespace

bool DfwCache::validateMsgCache(const MessageTable& sectionMsgs, const MessageTable& containerMsgs,
                                const MessageTable& ruleMsgs) {
  return validateContainers(containerMsgs) && validateSections(sectionMsgs) && validateRules(sectionMsgs, ruleMsgs);
}

bool DfwCache::validateContainers(const MessageTable& containerMsgs) {
  for (const auto& entry : containerMsgs) {
    const fw::LcpContainerMsg& container = entry.second->container();
    switch (validateContainer(container)) {
      case CONTAINER_NTP_NOT_CONFIGURED:
        report(kNtpNotConfiguredError, " NTP Service is not configured : " + IdText(container.id()), {});
        return false;
      case CONTAINER_BAD:
        report(kInvalidRuleError, " Bad container: " + IdText(container.id()), {});
        return false;
      default:
        break;
    }
  }
  return true;
}

bool DfwCache::validateSections(const MessageTable& sectionMsgs) {
  for (const auto& entry : sectionMsgs) {
    const fw::LcpRuleSectionMsg& section = entry.second->section();
    if (!validateSection(section)) {
      report(kInvalidRuleError, " Bad section: " + IdText(section.id()), {});
      return false;
    }
  }
  return true;
}

bool DfwCache::validateRules(const MessageTable& sectionMsgs, const MessageTable& ruleMsgs) {
  for (const auto& entry : ruleMsgs) {
    const fw::LcpRuleMsg& rule = entry.second->rule();
    const Entities uuid{{rule.uuid().left(), rule.uuid().right()}};
    if (!validateRule(rule)) {
      report(kInvalidRuleError, " Bad rule: " + std::to_string(rule.id()), uuid);
      return false;
    }
    const std::string section = IdText(rule.section_id());
    if (sectionMsgs.count(section) == 0) {
      report(kInvalidRuleError, " Bad rule (no existing section): " + std::to_string(rule.id()), uuid);
      DFW_LOG(LEVEL_ERROR, "dfw:     bad dfw rule: no existing section (%1, %2)", rule.id(), section)
          .tag("errorCode:LCP01111");
      return false;
    }
  }
  return true;
}

bool DfwCache::validateRule(const fw::LcpRuleMsg& rule) {
  DFW_LOG(LEVEL_TRACE, "dfw:   validating rule message");
  const auto bad = [](const char* code, const char* text) {
    DFW_LOG(LEVEL_ERROR, text).tag(code);
    return false;
  };
  if (!rule.has_id()) return bad("errorCode:LCP01110", "dfw:     bad dfw rule: no rule id");
  if (!rule.has_section_id() || !rule.section_id().has_left() || !rule.section_id().has_right()) {
    return bad("errorCode:LCP01111", "dfw:     bad dfw rule: no section id");
  }
  if (!rule.has_direction()) return bad("errorCode:LCP01112", "dfw:     bad dfw rule: no direction");
  if (static_cast<uint32_t>(rule.direction()) > kLastDirection) {
    DFW_LOG(LEVEL_ERROR, "dfw:     bad dfw rule: bad direction %1", static_cast<int>(rule.direction()))
        .tag("errorCode:LCP01113");
    return false;
  }
  if (!rule.has_action()) return bad("errorCode:LCP01114", "dfw:     bad dfw rule: no action");
  if (!ActionAccepted(rule.action())) {
    DFW_LOG(LEVEL_ERROR, "dfw:     bad dfw rule: bad action %1", static_cast<int>(rule.action()))
        .tag("errorCode:LCP01115");
    return false;
  }
  if (!rule.has_priority()) return bad("errorCode:LCP01116", "dfw:     bad dfw rule: no priority");
  if (!rule.has_type()) return bad("errorCode:LCP01117", "dfw:     bad dfw rule: no type");
  if (!TypeAccepted(rule.type())) {
    DFW_LOG(LEVEL_ERROR, "dfw:     bad dfw rule: bad type %1", static_cast<int>(rule.type()))
        .tag("errorCode:LCP01118");
    return false;
  }
  DFW_LOG(LEVEL_TRACE, "dfw:   validated message of rule %1 of section %2", rule.id(), IdText(rule.section_id()));
  return true;
}

bool DfwCache::validateSection(const fw::LcpRuleSectionMsg& section) {
  DFW_LOG(LEVEL_TRACE, "dfw:   validating section message");
  if (section.has_component_name() && !ComponentAccepted(section.component_name())) {
    DFW_LOG(LEVEL_ERROR, "dfw:     bad dfw section: bad component name").tag("errorCode:LCP01149");
    return false;
  }
  if (!section.has_version()) {
    DFW_LOG(LEVEL_ERROR, "dfw:     bad dfw section: no version").tag("errorCode:LCP01120");
    return false;
  }
  if (!section.has_priority()) {
    DFW_LOG(LEVEL_ERROR, "dfw:     bad dfw section: no priority").tag("errorCode:LCP01121");
    return false;
  }
  DFW_LOG(LEVEL_TRACE, "dfw:   validated message of section %1", IdText(section.id()));
  return true;
}

int DfwCache::validateContainer(const fw::LcpContainerMsg& container) {
  DFW_LOG(LEVEL_TRACE, "dfw:   validating container message");
  DFW_LOG(LEVEL_TRACE, "dfw:   validated message of container %1 (%2:%3:%4:%5 members)", IdText(container.id()),
          container.ip_address_size(), container.mac_address_size(), container.vif_size(),
          container.attributes_size());
  return validateTimeAttributes(container);
}

int DfwCache::validateTimeAttributes(const fw::LcpContainerMsg& container) {
  DFW_LOG(LEVEL_TRACE, "dfw:   validating time based attribute inside container %1", IdText(container.id()));
  int timeBased = 0;
  for (const auto& attribute : container.attributes()) {
    const LumoFirewall::_FWAttrKey* key = LumoFirewall::str2attrkey(attribute.context_attribute_key());
    if (key == nullptr) return CONTAINER_BAD;
    if (!IsTimeBasedAttrKey(*key)) continue;
    if (!attribute.has_value() || !attribute.value().has_str_value()) return CONTAINER_BAD;
    ++timeBased;
    if (!validateTimeAttribute(key->keyID, attribute.context_attribute_key(), attribute.value().str_value())) {
      return CONTAINER_BAD;
    }
  }
  if (timeBased != 0 && !(ntpReady && ntpReady())) return CONTAINER_NTP_NOT_CONFIGURED;
  return CONTAINER_GOOD;
}

bool DfwCache::validateTimeAttribute(int keyId, const std::string& key, const std::string& value) {
  bool ok = false;
  switch (keyId) {
    case LumoFirewall::FW_ATTR_TB_DOW_ID:
      ok = DayNameToNumber(value) >= 0;
      break;
    case LumoFirewall::FW_ATTR_TB_ST_ID:
    case LumoFirewall::FW_ATTR_TB_ET_ID:
      ok = validateDateTime(value);
      break;
    case LumoFirewall::FW_ATTR_TB_INTRV_ID:
      ok = validateTimeInterval(value);
      break;
    case LumoFirewall::FW_ATTR_TB_TZ_ID:
      ok = validateTimeZone(value);
      break;
    default:
      return false;
  }
  if (!ok) {
    DFW_LOG(LEVEL_TRACE, "dfw:  validation failed for key %1 value %2", key, value);
  }
  return ok;
}

// month/day/year,hour:minute; days are not checked against the month.
bool DfwCache::validateDateTime(const std::string& value) {
  return ReadPieces(value, "/,:", {{1, 12}, {1, 31}, {0, INT_MAX}, {0, 23}, {0, 59}});
}

// hour:minute,hour:minute
bool DfwCache::validateTimeInterval(const std::string& value) {
  return ReadPieces(value, ":,", {{0, 23}, {0, 59}, {0, 23}, {0, 59}});
}

bool DfwCache::validateTimeZone(const std::string& value) {
  std::string upper = value;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper == "UTC" || upper == "LOCAL";
}

}  // namespace CfgAgent
