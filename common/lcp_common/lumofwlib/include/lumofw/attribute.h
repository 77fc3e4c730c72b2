// The older attribute-identifier set: records of typed values under an
// identifier, written back to back. Nothing builds one directly; it stays in
// the interface for what derives from it.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "lumofw/fw_records.h"
#include "lumofw/l7_tables.h"
#include "lumofw/object.h"

namespace LumoFirewall {

typedef uint32_t FWAttrIDValOpr;

// 0 identifier type | 4 value kind | 8 number of values | 10 values (not sent)
typedef struct FWAttrIDCfg_t {
  uint32_t type;
  uint32_t kind;
  uint16_t count;
  void* values;
} LUMOFW_PACKED FWAttrIDCfg_t;

// Kinds 0 and 1: 0 operator | 4 value (64 bits)
typedef struct FWAttrIDNumValue_t {
  uint32_t op;
  uint64_t value;
} LUMOFW_PACKED FWAttrIDNumValue_t;

// Kind 2: 0 reserved, zero (2) | 2 text, NUL-padded, last byte always NUL (129)
typedef struct FWAttrIDStrValue_t {
  uint8_t reserved[2];
  char text[129];
} LUMOFW_PACKED FWAttrIDStrValue_t;

enum : unsigned { kAttrIDSidValueSize = 76 };

class CLumoFWAttribute : public ILumoFWObject {
 public:
  CLumoFWAttribute(const CLumoFWAttribute&) = delete;
  CLumoFWAttribute& operator=(const CLumoFWAttribute&) = delete;

  // 0 when a record holds a kind it cannot size.
  unsigned getMsgSize() const override;
  int getType() const override { return kObjAttribute; }
  std::string toString() const override;
  // Throws CUnsupportedException for a record of an unknown kind.
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;

  // Each adds one record and returns true; a text of 129 bytes or more, or a
  // missing value, throws CUnsupportedException.
  bool addAttribute(FWAttrIDType type, FWAttrIDValOpr op, unsigned long value);
  bool addAttribute(FWAttrIDType type, FWAttrIDValOpr op, long value);
  bool addAttribute(FWAttrIDType type, unsigned char* text, unsigned short length);
  bool addAttribute(FWAttrIDType type, unsigned char* sid);
  bool addAttribute(FWAttrIDType type, unsigned char** sids, unsigned short count);

  // Orders by object type; two attribute sets cannot be ordered (throws).
  bool operator<(const ILumoFWObject& other) const;

 protected:
  CLumoFWAttribute() = default;

 private:
  struct Record {
    FWAttrIDCfg_t cfg;
    std::vector<uint8_t> values;
  };
  Record& Add(FWAttrIDType type, FWAttrIDValType kind, unsigned short count);

  std::list<Record> m_records;  // newest first
};

}  // namespace LumoFirewall
