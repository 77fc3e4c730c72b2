// Layer-7 attributes: one (key, value) fact about a connection or a rule, the
// element of attribute profiles. The value travels as an _FWAttrValue record
// (fw_records.h) inside a TLV element of type 0.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "lumofw/container.h"
#include "lumofw/l7_tables.h"
#include "lumofw/util.h"

namespace LumoFirewall {

typedef uint32_t FwAttrOperator;  // accepted by the constructors, not kept: the record has no field for it

// False, after an error line, for a record that `size` bytes cannot hold.
bool checkFWAttrValue(const _FWAttrValue* value, unsigned size);

class CLumoFWL7Attribute : public CLumoFWContainerElement {
 public:
  CLumoFWL7Attribute(FWAttrKeyID key, const std::string& text, FwAttrOperator op);
  CLumoFWL7Attribute(FWAttrKeyID key, long value, FwAttrOperator op);
  CLumoFWL7Attribute(FWAttrKeyID key, unsigned long value, FwAttrOperator op);
  CLumoFWL7Attribute(FWAttrKeyID key, const std::array<unsigned char, 16>& uuid, const std::string& text,
                     FwAttrOperator op);
  CLumoFWL7Attribute(FWAttrKeyID key, unsigned long high, unsigned long low, const std::string& text,
                     FwAttrOperator op);
  // Reads a record of `size` bytes; refusals throw CInvalidAttrValue or CInvalidAttrKey.
  CLumoFWL7Attribute(const _FWAttrValue* value, unsigned size);

  std::string toString() const override;
  uint16_t getTlvType() const override { return 0; }
  unsigned getTlvLength() const override;
  bool serializeValue(void* buffer, unsigned length, unsigned* written) override;
  bool operator==(const CLumoFWContainerElement& other) const override;
  bool operator<(const CLumoFWContainerElement& other) const override;
  bool operator==(const CLumoFWL7Attribute& other) const;
  bool operator<(const CLumoFWL7Attribute& other) const;

  FWAttrKeyID getKeyID() const { return m_key; }
  uint32_t getAttrType() const { return m_kind; }
  int64_t getInt() const { return int64_t(Number()); }
  uint64_t getUInt() const { return Number(); }
  std::array<unsigned char, 16> getUUID() const;
  const std::string& getString() const { return m_text; }
  const std::string& getSID() const { return m_text; }
  const std::string& getInterval() const { return m_text; }

  std::string toStringValue() const;
  std::string toStringDay() const;
  std::string toCalendar() const;

 private:
  void init(FWAttrKeyID key, FwAttrOperator op);
  void readText(const uint8_t* record, unsigned size);
  void readSid(const uint8_t* record);
  uint64_t Number() const;
  std::string KeyName() const { return dpID2str(m_key); }

  FWAttrKeyID m_key = FW_ATTR_KEY_NONE;
  uint32_t m_kind = 0;
  uint8_t m_value[72] = {};
  std::string m_text;
};

class CLumoFWAttrProfile : public CLumoFWContainer {
 public:
  explicit CLumoFWAttrProfile(const std::string& name);
  std::string toString() const override;
  // Takes the element; one that is not an attribute of a known key is logged and dropped.
  void addElement(CLumoFWContainerElement* element) override;
  // As addElement, without the logs.
  void addAttribute(std::unique_ptr<CLumoFWL7Attribute> attribute);

 private:
  // Non-owning: the container holds the attributes for as long as the index.
  std::map<int, std::set<const CLumoFWL7Attribute*>> m_byKey;
};

}  // namespace LumoFirewall
