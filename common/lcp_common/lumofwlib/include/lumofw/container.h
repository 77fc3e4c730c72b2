// Containers: a named set of typed elements the firewall module keeps among
// its address sets. Elements travel as TLV elements behind a chain head
// (fw_records.h); the set's order makes equal containers equal bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "lumofw/fw_records.h"
#include "lumofw/object.h"

namespace LumoFirewall {

using FWContElementType = uint32_t;
using FWContainerType = uint32_t;
enum : FWContElementType { kElementL7Attribute = 0 };
enum : FWContainerType { kContainerAttrProfile = 2 };

class CLumoFWContainerElement : public ILumoFWObject {
 public:
  explicit CLumoFWContainerElement(FWContElementType kind) : m_kind(kind) {}
  unsigned getMsgSize() const override { return getTlvLength() + unsigned(sizeof(FWtlvChainElem)); }
  int getType() const override { return kObjContainerElement; }
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  virtual uint16_t getTlvType() const = 0;
  virtual unsigned getTlvLength() const = 0;
  virtual bool serializeValue(void* buffer, unsigned length, unsigned* written) = 0;
  virtual bool operator==(const CLumoFWContainerElement& other) const = 0;
  virtual bool operator<(const CLumoFWContainerElement& other) const = 0;
  FWContElementType getContainerElementType() const { return m_kind; }

  // Null for a short or unknown element; `size` bounds the head and value.
  static CLumoFWContainerElement* buildContainerElement(const FWtlvChainElem* element, unsigned size);

 private:
  FWContElementType m_kind;
};

using ElementPtr = std::unique_ptr<CLumoFWContainerElement>;
bool operator==(const ElementPtr& a, const ElementPtr& b);
bool operator<(const ElementPtr& a, const ElementPtr& b);

struct ElementLess {
  bool operator()(const ElementPtr& a, const ElementPtr& b) const { return a < b; }
};

class CLumoFWContainer : public ILumoFWObject {
 public:
  // 38 characters or more: CInvalidContainerNameException.
  CLumoFWContainer(const std::string& name, FWContainerType type);
  unsigned getMsgSize() const override;
  int getType() const override { return kObjContainer; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  // Takes the element; one equal to an element held is dropped.
  virtual void addElement(CLumoFWContainerElement* element);
  // True when every announced element was read and added.
  virtual bool parseTLVChain(const FWtlvChain* chain, unsigned size);

  std::string getName() const { return m_name; }
  FWContainerType getContainerType() const { return m_type; }
  uint64_t getCount() const { return m_elements.size(); }
  // `capacity` strings from malloc, which the caller frees.
  bool elementsToCharArray(char** out, unsigned capacity) const;

  static CLumoFWContainer* BuildContainer(const std::string& name, FWContainerType type);
  static CLumoFWContainer* BuildContainer(const std::string& name, FWContainerType type, const FWtlvChain* chain,
                                          unsigned size);

 protected:
  // The element held afterwards, or null when an equal one was already there.
  const CLumoFWContainerElement* insertElement(ElementPtr owned);

 private:
  std::string m_name;
  FWContainerType m_type;
  std::set<ElementPtr, ElementLess> m_elements;
};

// The name rule shared by containers and their identifiers.
void CheckContainerName(const std::string& name);

}  // namespace LumoFirewall
