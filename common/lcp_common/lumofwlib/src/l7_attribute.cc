// Layer-7 attributes: construction from values and from records, the record
// they write, their texts and their order.
#define LUMOFW_UNIT "LumoFWL7Attribute"
#include "lumofw/l7_attribute.h"

#include <cstring>
#include <stdexcept>

#include "bytes.h"
#include "l7_record.h"
#include "lumofw/exceptions.h"
#include "lumofw/log.h"

namespace LumoFirewall {

namespace {
constexpr unsigned kUuidTextMax = 64;

bool Refuse(const char* why) {
  LUMOFW_LOG(kLogError, "%s", why);
  return false;
}
}  // namespace

bool checkFWAttrValue(const _FWAttrValue* value, unsigned size) {
  if (value == nullptr || size < kAttrValueHead) return Refuse("size of buffer less than sizeof FWAttrValue\n");
  _FWAttrValue head;
  std::memcpy(&head, value, kAttrValueHead);  // the head only: the record may be shorter than the struct
  if (head.length != size) {
    LUMOFW_LOG(kLogError, "size of buffer (%u) != length of fwattrvalue (%u)\n", size, head.length);
    return false;
  }
  switch (head.kind) {
    case FW_ATTR_VALUE_INT:
    case FW_ATTR_VALUE_EINT:
      return size == kAttrNumberRecord || Refuse("invalid size for int attribute\n");
    case FW_ATTR_VALUE_UINT:
      return size == kAttrNumberRecord || Refuse("invalid size for uint attribute\n");
    case FW_ATTR_VALUE_UUID_STR: {
      if (size < kAttrTextAt) return Refuse("invalid minimum size for uuid attribute\n");
      const auto textLength = ReadAt<uint16_t>(reinterpret_cast<const uint8_t*>(value) + kAttrTextAt - 2);
      return size == kAttrTextAt + textLength || Refuse("invalid size for uuid attribute\n");
    }
    case FW_ATTR_VALUE_SID:
      return size == kAttrSidRecord || Refuse("invalid size for sid attribute\n");
    case FW_ATTR_VALUE_INTERVAL:
      return size == kAttrIntervalRecord || Refuse("invalid size for interval attribute\n");
    default:
      return Refuse("unknown attribute value\n\n");
  }
}

void CLumoFWL7Attribute::init(FWAttrKeyID key, FwAttrOperator) {
  const _FWAttrKey* record = dpID2attrkey(key);
  if (record == nullptr) throw CInvalidAttrKey(std::to_string(int(key)));
  m_key = key;
  m_kind = record->valueType;
  std::memset(m_value, 0, sizeof m_value);
  m_text.clear();
}

CLumoFWL7Attribute::CLumoFWL7Attribute(FWAttrKeyID key, const std::string& text, FwAttrOperator op)
    : CLumoFWContainerElement(kElementL7Attribute) {
  init(key, op);
  bool ok = false;
  switch (m_kind) {
    case FW_ATTR_VALUE_EINT: {
      long v = 0;
      ok = str2eint(key, text, &v);
      if (ok) WriteAt(m_value, uint64_t(v));
      break;
    }
    case FW_ATTR_VALUE_SID: {
      fwattr_sid sid{};
      ok = sid_str2bin(text.c_str(), &sid);
      if (ok) WriteAt(m_value, sid);
      break;
    }
    case FW_ATTR_VALUE_INTERVAL: {
      fwattr_intrv interval{};
      try {
        ok = strToAttrIvl(text.c_str(), interval);
      } catch (const std::exception&) {
        ok = false;  // a bad number in the text is a bad value, not a library fault
      }
      if (ok) WriteAt(m_value, interval);
      break;
    }
    default:
      throw CInvalidAttrValue("invalid type for key: " + KeyName() + " value: " + text);
  }
  if (!ok) throw CInvalidAttrValue(KeyName() + " : " + text);
  m_text = text;
}

CLumoFWL7Attribute::CLumoFWL7Attribute(FWAttrKeyID key, long value, FwAttrOperator op)
    : CLumoFWContainerElement(kElementL7Attribute) {
  init(key, op);
  if (m_kind == FW_ATTR_VALUE_EINT) {
    if (!eint2str(key, value, &m_text)) throw CInvalidAttrValue(KeyName() + " : " + std::to_string(value));
  } else if (m_kind != FW_ATTR_VALUE_INT) {
    throw CInvalidAttrValue("invalid type for " + KeyName() + " : " + std::to_string(value));
  }
  WriteAt(m_value, uint64_t(value));
}

CLumoFWL7Attribute::CLumoFWL7Attribute(FWAttrKeyID key, unsigned long value, FwAttrOperator op)
    : CLumoFWContainerElement(kElementL7Attribute) {
  init(key, op);
  if (m_kind != FW_ATTR_VALUE_UINT) throw CInvalidAttrValue(KeyName() + " : " + std::to_string(value));
  WriteAt(m_value, uint64_t(value));
}

CLumoFWL7Attribute::CLumoFWL7Attribute(FWAttrKeyID key, const std::array<unsigned char, 16>& uuid,
                                       const std::string& text, FwAttrOperator op)
    : CLumoFWContainerElement(kElementL7Attribute) {
  init(key, op);
  if (m_kind != FW_ATTR_VALUE_UUID_STR) throw CInvalidAttrValue(KeyName() + " : " + text);
  std::memcpy(m_value, uuid.data(), uuid.size());
  m_text = text;
}

CLumoFWL7Attribute::CLumoFWL7Attribute(FWAttrKeyID key, unsigned long high, unsigned long low,
                                       const std::string& text, FwAttrOperator op)
    : CLumoFWContainerElement(kElementL7Attribute) {
  init(key, op);
  if (m_kind != FW_ATTR_VALUE_UUID_STR) throw CInvalidAttrValue(KeyName() + " : " + text);
  WriteAt(m_value, uint64_t(high));
  WriteAt(m_value + 8, uint64_t(low));
  m_text = text;
}

CLumoFWL7Attribute::CLumoFWL7Attribute(const _FWAttrValue* value, unsigned size)
    : CLumoFWContainerElement(kElementL7Attribute) {
  if (value == nullptr) throw CInvalidAttrValue("null value pointer");
  if (size < kAttrValueHead)
    throw CInvalidAttrValue("size of value pointer " + std::to_string(size) + " is less than minsize " +
                            std::to_string(kAttrValueHead));
  if (!checkFWAttrValue(value, size)) throw CInvalidAttrValue("invalid FWAttr Value");
  const auto* record = reinterpret_cast<const uint8_t*>(value);
  _FWAttrValue head;
  std::memcpy(&head, record, kAttrValueHead);
  const _FWAttrKey* key = dpID2attrkey(head.key);
  if (key == nullptr) throw CInvalidAttrKey("invalid key id " + std::to_string(head.key));
  if (key->valueType != head.kind) throw CInvalidAttrKey("invalid type for key " + dpID2str(head.key));
  init(FWAttrKeyID(head.key), 0);
  switch (m_kind) {
    case FW_ATTR_VALUE_INT:
    case FW_ATTR_VALUE_UINT:
      std::memcpy(m_value, record + kAttrValueHead, 8);
      break;
    case FW_ATTR_VALUE_EINT:
      std::memcpy(m_value, record + kAttrValueHead, 8);
      if (!eint2str(m_key, long(Number()), &m_text))
        throw CInvalidAttrValue("invalid encoded int value " + std::to_string(long(Number())) + " for key " +
                                KeyName());
      break;
    case FW_ATTR_VALUE_UUID_STR:
      readText(record, size);
      break;
    case FW_ATTR_VALUE_SID:
      readSid(record);
      break;
    case FW_ATTR_VALUE_INTERVAL: {
      fwattr_intrv interval = ReadAt<fwattr_intrv>(record + kAttrValueHead);
      WriteAt(m_value, interval);
      attrIvlToStr(interval, m_text);
      break;
    }
    default:
      throw CInvalidAttrValue("unknown type");
  }
}

void CLumoFWL7Attribute::readText(const uint8_t* record, unsigned size) {
  std::memcpy(m_value, record + kAttrValueHead, 16);
  char uuid[kUuidTextMax] = {};
  if (uuid2normalstr(m_value, uuid, sizeof uuid) == 0) throw CInvalidAttrValue("failed to convert uuid value to string");
  const auto length = ReadAt<uint16_t>(record + kAttrTextAt - 2);
  if (length == 0) {
    m_text = uuid;
    return;
  }
  if (size - kAttrValueHead < length)
    throw CInvalidAttrValue("buffer size " + std::to_string(size - kAttrValueHead) + " is less than string length " +
                            std::to_string(length));
  // The length counts the NUL; the text is taken by length, never by searching for it.
  m_text.assign(reinterpret_cast<const char*>(record + kAttrTextAt), length - 1u);
  m_text += "(" + std::string(uuid) + ")";
}

void CLumoFWL7Attribute::readSid(const uint8_t* record) {
  const auto sid = ReadAt<fwattr_sid>(record + kAttrValueHead);
  char text[256] = {};
  if (!sid_bin2str(&sid, text, sizeof text)) {
    std::string raw(reinterpret_cast<const char*>(record + kAttrValueHead + 4), sizeof(fwattr_sid) - 4);
    throw CInvalidAttrValue("invalid sid value " + KeyName() + " : " + raw);
  }
  WriteAt(m_value, sid);
  m_text = text;
}

uint64_t CLumoFWL7Attribute::Number() const { return ReadAt<uint64_t>(m_value); }

std::array<unsigned char, 16> CLumoFWL7Attribute::getUUID() const {
  std::array<unsigned char, 16> out{};
  std::memcpy(out.data(), m_value, out.size());
  return out;
}

}  // namespace LumoFirewall
