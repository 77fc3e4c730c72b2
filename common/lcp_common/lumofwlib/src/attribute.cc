// The older attribute-identifier set: its records, their bytes and text.
#define LUMOFW_UNIT "LumoFWAttribute"
#include "lumofw/attribute.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "lumofw/exceptions.h"

namespace LumoFirewall {

namespace {
constexpr unsigned kRecordHead = offsetof(FWAttrIDCfg_t, values);
constexpr unsigned kTextRoom = sizeof(FWAttrIDStrValue_t::text);

unsigned ValueSize(uint32_t kind) {
  switch (kind) {
    case FW_ATTRID_INT:
    case FW_ATTRID_UINT: return sizeof(FWAttrIDNumValue_t);
    case FW_ATTRID_STR: return sizeof(FWAttrIDStrValue_t);
    case FW_ATTRID_SID: return kAttrIDSidValueSize;
    default: return 0;
  }
}

std::string NumberText(uint32_t kind, const uint8_t* at) {
  auto v = ReadAt<FWAttrIDNumValue_t>(at);
  char text[64];
  if (kind == FW_ATTRID_INT)
    snprintf(text, sizeof text, " OP:%d Val:%" PRId64, int(v.op), int64_t(v.value));
  else
    snprintf(text, sizeof text, " OP:%d Val:%" PRIu64, int(v.op), v.value);
  return text;
}
}  // namespace

CLumoFWAttribute::Record& CLumoFWAttribute::Add(FWAttrIDType type, FWAttrIDValType kind, unsigned short count) {
  Record& r = m_records.emplace_front();
  r.values.assign(size_t(ValueSize(kind)) * count, 0);
  r.cfg = FWAttrIDCfg_t{uint32_t(type), uint32_t(kind), count, r.values.data()};
  return r;
}

bool CLumoFWAttribute::addAttribute(FWAttrIDType type, FWAttrIDValOpr op, unsigned long value) {
  WriteAt(Add(type, FW_ATTRID_UINT, 1).values.data(), FWAttrIDNumValue_t{op, value});
  return true;
}

bool CLumoFWAttribute::addAttribute(FWAttrIDType type, FWAttrIDValOpr op, long value) {
  WriteAt(Add(type, FW_ATTRID_INT, 1).values.data(), FWAttrIDNumValue_t{op, uint64_t(value)});
  return true;
}

bool CLumoFWAttribute::addAttribute(FWAttrIDType type, unsigned char* text, unsigned short length) {
  if (length >= kTextRoom || (text == nullptr && length > 0))
    throw CUnsupportedException("invalid attribute value and or type");
  Record& r = Add(type, FW_ATTRID_STR, 1);
  if (length > 0) std::memcpy(r.values.data() + offsetof(FWAttrIDStrValue_t, text), text, length);
  return true;
}

bool CLumoFWAttribute::addAttribute(FWAttrIDType type, unsigned char* sid) {
  return addAttribute(type, &sid, 1);
}

bool CLumoFWAttribute::addAttribute(FWAttrIDType type, unsigned char** sids, unsigned short count) {
  for (unsigned i = 0; i < count; ++i)
    if (sids == nullptr || sids[i] == nullptr) throw CUnsupportedException("invalid attribute value and or type");
  Record& r = Add(type, FW_ATTRID_SID, count);
  for (unsigned i = 0; i < count; ++i) std::memcpy(r.values.data() + i * kAttrIDSidValueSize, sids[i], kAttrIDSidValueSize);
  return true;
}

unsigned CLumoFWAttribute::getMsgSize() const {
  unsigned size = 0;
  for (const Record& r : m_records) {
    if (ValueSize(r.cfg.kind) == 0) return 0;
    size += kRecordHead + unsigned(r.values.size());
  }
  return size;
}

bool CLumoFWAttribute::toMessage(void* buffer, unsigned length, unsigned* written) {
  for (const Record& r : m_records)
    if (ValueSize(r.cfg.kind) == 0) throw CUnsupportedException("unknown attribute value type");
  unsigned size = getMsgSize();
  if (buffer == nullptr || length < size) return false;
  auto* at = static_cast<uint8_t*>(buffer);
  for (const Record& r : m_records) {
    std::memcpy(at, &r.cfg, kRecordHead);
    std::memcpy(at + kRecordHead, r.values.data(), r.values.size());
    at += kRecordHead + r.values.size();
  }
  if (written) *written = size;
  return true;
}

std::string CLumoFWAttribute::toString() const {
  std::string text = "{";
  bool first = true;
  for (const Record& r : m_records) {
    if (!first) text += ",";
    first = false;
    char head[48];
    snprintf(head, sizeof head, " ID:%d Num:%d ", int(r.cfg.type), int(r.cfg.count));
    text += head;
    const unsigned size = ValueSize(r.cfg.kind);
    for (unsigned i = 0; i < r.cfg.count; ++i) {
      const uint8_t* value = r.values.data() + size_t(i) * size;
      if (r.cfg.kind == FW_ATTRID_INT || r.cfg.kind == FW_ATTRID_UINT)
        text += NumberText(r.cfg.kind, value);
      else if (r.cfg.kind == FW_ATTRID_STR)
        text += std::string(reinterpret_cast<const char*>(value + offsetof(FWAttrIDStrValue_t, text))) + " ";
      else if (r.cfg.kind != FW_ATTRID_SID)
        text += " unknown";
    }
  }
  return text + "}";
}

bool CLumoFWAttribute::operator<(const ILumoFWObject& other) const {
  if (getType() == other.getType()) throw CUnsupportedException("compare two attribute");
  return getType() < other.getType();
}

}  // namespace LumoFirewall
