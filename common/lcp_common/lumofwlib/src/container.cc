// Containers and their elements: the TLV element, the chain and its reading.
#define LUMOFW_UNIT "LumoFWContainer"
#include "lumofw/container.h"

#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "lumofw/exceptions.h"
#include "lumofw/l7_attribute.h"
#include "lumofw/log.h"

namespace LumoFirewall {

namespace {
constexpr unsigned kElemHead = sizeof(FWtlvChainElem);
constexpr unsigned kChainHead = sizeof(FWtlvChain);
}  // namespace

void CheckContainerName(const std::string& name) {
  if (name.size() > FW_ADDRSET_NAME_MAX)
    throw CInvalidContainerNameException(name, "size: " + std::to_string(name.size()) +
                                                   "greater than max size: " + std::to_string(FW_ADDRSET_NAME_MAX));
}

// ---- Elements ----

bool CLumoFWContainerElement::toMessage(void* buffer, unsigned length, unsigned* written) {
  if (buffer == nullptr || length < kElemHead) return false;
  auto* bytes = static_cast<uint8_t*>(buffer);
  WriteAt(bytes, FWtlvChainElem{1, getTlvType(), getTlvLength()});
  unsigned value = 0;
  if (!serializeValue(bytes + kElemHead, length - kElemHead, &value)) {
    LUMOFW_LOG(kLogError, "failed to serializeValue %s\n", toString().c_str());
    return false;
  }
  if (written) *written = kElemHead + value;
  return true;
}

CLumoFWContainerElement* CLumoFWContainerElement::buildContainerElement(const FWtlvChainElem* element, unsigned size) {
  if (element == nullptr || size < kElemHead) return nullptr;
  const auto head = ReadAt<FWtlvChainElem>(element);
  if (head.type != kElementL7Attribute) {
    LUMOFW_LOG(kLogError, "unknown container element\n");
    return nullptr;
  }
  if (head.length > size - kElemHead) return nullptr;
  try {
    return new CLumoFWL7Attribute(
        reinterpret_cast<const _FWAttrValue*>(reinterpret_cast<const uint8_t*>(element) + kElemHead), head.length);
  } catch (const CLumoFWException&) {
    return nullptr;  // the constructor's refusal says why
  }
}

bool operator==(const ElementPtr& a, const ElementPtr& b) { return a && b && *a == *b; }
bool operator<(const ElementPtr& a, const ElementPtr& b) { return a && b && *a < *b; }

// ---- Container ----

CLumoFWContainer::CLumoFWContainer(const std::string& name, FWContainerType type) : m_name(name), m_type(type) {
  CheckContainerName(name);
}

unsigned CLumoFWContainer::getMsgSize() const {
  unsigned size = kChainHead;
  for (const auto& e : m_elements) size += e->getMsgSize();
  return size;
}

std::string CLumoFWContainer::toString() const {
  std::string out = "{";
  const char* between = "";
  for (const auto& e : m_elements) {
    out += between + e->toString();
    between = ", ";
  }
  return out + " }";
}

bool CLumoFWContainer::toMessage(void* buffer, unsigned length, unsigned* written) {
  if (buffer == nullptr) return false;
  const unsigned size = getMsgSize();
  if (length < size) {
    LUMOFW_LOG(kLogError, "%s\n",
               ("size of message buffer " + std::to_string(length) + " is less than required size " +
                std::to_string(size))
                   .c_str());
    return false;
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  WriteAt(bytes, FWtlvChain{m_type, uint32_t(m_elements.size()), size - kChainHead});
  unsigned at = kChainHead;
  for (const auto& e : m_elements) {
    unsigned one = 0;
    if (!e->toMessage(bytes + at, length - at, &one)) {
      LUMOFW_LOG(kLogError, "failed to serialize : %s\n", e->toString().c_str());
      return false;
    }
    at += one;
  }
  if (written) *written = at;
  return true;
}

void CLumoFWContainer::addElement(CLumoFWContainerElement* element) { insertElement(ElementPtr(element)); }

const CLumoFWContainerElement* CLumoFWContainer::insertElement(ElementPtr owned) {
  if (!owned) return nullptr;
  auto [at, added] = m_elements.insert(std::move(owned));
  return added ? at->get() : nullptr;
}

bool CLumoFWContainer::parseTLVChain(const FWtlvChain* chain, unsigned size) {
  if (chain == nullptr) return false;
  if (size < kChainHead) {
    LUMOFW_LOG(kLogError, "size of tlv chain message less than minimum size : %lu\n", (unsigned long)kChainHead);
    return false;
  }
  const auto head = ReadAt<FWtlvChain>(chain);
  if (head.length > size) {
    LUMOFW_LOG(kLogError, "size of tlv chain %u is greater than the buffer size %u\n", head.length, size);
    return false;
  }
  const auto* at = reinterpret_cast<const uint8_t*>(chain) + kChainHead;
  unsigned left = size - kChainHead;
  for (uint32_t i = 0; i < head.count; ++i) {
    const auto* element = reinterpret_cast<const FWtlvChainElem*>(at);
    CLumoFWContainerElement* built = CLumoFWContainerElement::buildContainerElement(element, left);
    if (built == nullptr) {
      LUMOFW_LOG(kLogError, "failed to create element at index %d\n\n", int(i));
      return false;
    }
    const unsigned step = kElemHead + ReadAt<FWtlvChainElem>(element).length;
    addElement(built);
    left -= step;
    at += step;
  }
  return true;
}

bool CLumoFWContainer::elementsToCharArray(char** out, unsigned capacity) const {
  if (out == nullptr || capacity < m_elements.size()) {
    LUMOFW_LOG(kLogError, "number of elements mismatch %u != %lu\n", capacity, (unsigned long)m_elements.size());
    return false;
  }
  unsigned i = 0;
  for (const auto& e : m_elements) {
    const std::string text = e->toString();
    out[i] = static_cast<char*>(std::malloc(text.size() + 1));
    if (out[i] == nullptr) {
      for (unsigned j = 0; j < i; ++j) std::free(out[j]);
      LUMOFW_LOG(kLogError, "out of memory for element %u\n", i);
      return false;
    }
    std::memcpy(out[i], text.c_str(), text.size() + 1);
    ++i;
  }
  return true;
}

CLumoFWContainer* CLumoFWContainer::BuildContainer(const std::string& name, FWContainerType type) {
  return new CLumoFWContainer(name, type);
}

CLumoFWContainer* CLumoFWContainer::BuildContainer(const std::string& name, FWContainerType type,
                                                   const FWtlvChain* chain, unsigned size) {
  std::unique_ptr<CLumoFWContainer> c(new CLumoFWContainer(name, type));
  if (!c->parseTLVChain(chain, size)) return nullptr;
  return c.release();
}

}  // namespace LumoFirewall
