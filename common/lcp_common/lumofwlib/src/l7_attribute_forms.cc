// Layer-7 attributes: the record they write, their texts and their order.
#define LUMOFW_UNIT "LumoFWL7Attribute"
#include <cstring>
#include <ctime>

#include "bytes.h"
#include "l7_record.h"
#include "lumofw/l7_attribute.h"
#include "lumofw/log.h"

namespace LumoFirewall {

namespace {
constexpr unsigned kCalendarMax = 100;
const char* const kDays[] = {"SUNDAY", "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY"};

// Three-way comparison of the values of two attributes of the same key and kind; false when the kind is unknown.
bool CompareValues(uint32_t kind, const uint8_t* a, const uint8_t* b, const std::string& ta, const std::string& tb,
                   int* order) {
  switch (kind) {
    case FW_ATTR_VALUE_INT:
    case FW_ATTR_VALUE_EINT: {
      const auto x = ReadAt<int64_t>(a), y = ReadAt<int64_t>(b);
      *order = x < y ? -1 : x > y;
      return true;
    }
    case FW_ATTR_VALUE_UINT: {
      const auto x = ReadAt<uint64_t>(a), y = ReadAt<uint64_t>(b);
      *order = x < y ? -1 : x > y;
      return true;
    }
    case FW_ATTR_VALUE_UUID_STR:  // the domain name is not part of the identity
      *order = std::memcmp(a, b, 16);
      return true;
    case FW_ATTR_VALUE_SID:
    case FW_ATTR_VALUE_INTERVAL:
      *order = ta.compare(tb);
      return true;
    default:
      LUMOFW_LOG(kLogError, "unknown attribute value\n\n");
      return false;
  }
}
}  // namespace

unsigned CLumoFWL7Attribute::getTlvLength() const {
  switch (m_kind) {
    case FW_ATTR_VALUE_INT:
    case FW_ATTR_VALUE_UINT:
    case FW_ATTR_VALUE_EINT:
      return kAttrNumberRecord;
    case FW_ATTR_VALUE_UUID_STR:
      return m_text.empty() ? kAttrTextAt : kAttrTextAt + unsigned(m_text.size()) + 1;
    case FW_ATTR_VALUE_SID:
      return kAttrSidRecord;
    case FW_ATTR_VALUE_INTERVAL:
      return kAttrIntervalRecord;
    default:
      return 0;
  }
}

bool CLumoFWL7Attribute::serializeValue(void* buffer, unsigned length, unsigned* written) {
  if (buffer == nullptr) return false;
  const unsigned need = getTlvLength();
  if (length < need) {
    LUMOFW_LOG(kLogError, "failed to serialize insufficient buffer space: %u, need : %u\n\n", length, need);
    return false;
  }
  if (m_kind > FW_ATTR_VALUE_INTERVAL) {
    LUMOFW_LOG(kLogError, "unknown attribute value\n\n");
    return false;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  std::memset(out, 0, need);
  WriteAt(out, uint16_t(m_key));
  WriteAt(out + 2, uint16_t(m_kind));
  WriteAt(out + 4, uint32_t(need));
  if (m_kind == FW_ATTR_VALUE_UUID_STR) {
    std::memcpy(out + kAttrValueHead, m_value, 16);
    if (!m_text.empty()) {
      WriteAt(out + kAttrTextAt - 2, uint16_t(m_text.size() + 1));
      std::memcpy(out + kAttrTextAt, m_text.c_str(), m_text.size() + 1);
    }
  } else {
    std::memcpy(out + kAttrValueHead, m_value, need - kAttrValueHead);
  }
  if (written) *written = need;
  return true;
}

std::string CLumoFWL7Attribute::toStringDay() const {
  const uint64_t day = Number();
  return day < 7 ? kDays[day] : "Unkknw day";
}

std::string CLumoFWL7Attribute::toCalendar() const {
  const time_t seconds = time_t(Number());
  struct tm broken {};
  char text[kCalendarMax] = {};
  if (gmtime_r(&seconds, &broken) != nullptr && strftime(text, sizeof text, "%x-%H:%M", &broken) > 0) return text;
  return std::to_string(getInt());
}

std::string CLumoFWL7Attribute::toStringValue() const {
  switch (m_key) {
    case FW_ATTR_TB_DOW_ID:
      return toStringDay();
    case FW_ATTR_TB_ST_ID:
    case FW_ATTR_TB_ET_ID:
      return toCalendar();
    case FW_ATTR_TB_INTRV_ID: {
      std::string out;
      attrIvlToStr(ReadAt<fwattr_intrv>(m_value), out);
      return out;
    }
    default:
      break;
  }
  switch (m_kind) {
    case FW_ATTR_VALUE_INT:
      return std::to_string(getInt());
    case FW_ATTR_VALUE_UINT:
      return std::to_string(getUInt());
    case FW_ATTR_VALUE_EINT:
    case FW_ATTR_VALUE_UUID_STR:
    case FW_ATTR_VALUE_SID:
    case FW_ATTR_VALUE_INTERVAL:
      return m_text;
    default:
      return "unknown";
  }
}

std::string CLumoFWL7Attribute::toString() const { return KeyName() + " : " + toStringValue(); }

bool CLumoFWL7Attribute::operator<(const CLumoFWL7Attribute& o) const {
  if (m_key != o.m_key) return int(m_key) < int(o.m_key);
  if (m_kind != o.m_kind) return m_kind < o.m_kind;
  int order = 0;
  return CompareValues(m_kind, m_value, o.m_value, m_text, o.m_text, &order) && order < 0;
}

bool CLumoFWL7Attribute::operator==(const CLumoFWL7Attribute& o) const {
  if (m_key != o.m_key || m_kind != o.m_kind) return false;
  int order = 0;
  return CompareValues(m_kind, m_value, o.m_value, m_text, o.m_text, &order) && order == 0;
}

// The kind says attribute; the cast checks it, since any element may claim kind 0.
bool CLumoFWL7Attribute::operator<(const CLumoFWContainerElement& o) const {
  const auto* a = dynamic_cast<const CLumoFWL7Attribute*>(&o);
  return o.getContainerElementType() == kElementL7Attribute && a && *this < *a;
}

bool CLumoFWL7Attribute::operator==(const CLumoFWContainerElement& o) const {
  const auto* a = dynamic_cast<const CLumoFWL7Attribute*>(&o);
  return o.getContainerElementType() == kElementL7Attribute && a && *this == *a;
}

}  // namespace LumoFirewall
