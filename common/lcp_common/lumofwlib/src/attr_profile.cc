// Attribute profiles: containers of layer-7 attributes, indexed by key.
#define LUMOFW_UNIT "LumoFWAttrProfile"
#include "lumofw/l7_attribute.h"
#include "lumofw/log.h"

namespace LumoFirewall {

CLumoFWAttrProfile::CLumoFWAttrProfile(const std::string& name) : CLumoFWContainer(name, kContainerAttrProfile) {}

void CLumoFWAttrProfile::addElement(CLumoFWContainerElement* element) {
  ElementPtr owned(element);
  auto* attribute = dynamic_cast<CLumoFWL7Attribute*>(owned.get());
  if (attribute == nullptr) {
    LUMOFW_LOG(kLogError, "element is not an attribute\n");
    return;
  }
  if (dpID2attrkey(attribute->getKeyID()) == nullptr) {
    LUMOFW_LOG(kLogError, "failed to add element. Element has invalid key\n");
    return;
  }
  owned.release();
  addAttribute(std::unique_ptr<CLumoFWL7Attribute>(attribute));
}

void CLumoFWAttrProfile::addAttribute(std::unique_ptr<CLumoFWL7Attribute> attribute) {
  if (!attribute || dpID2attrkey(attribute->getKeyID()) == nullptr) return;
  const int key = attribute->getKeyID();
  // Only what the container kept is indexed; a duplicate is freed by it.
  if (const auto* kept = insertElement(ElementPtr(attribute.release())))
    m_byKey[key].insert(static_cast<const CLumoFWL7Attribute*>(kept));
}

std::string CLumoFWAttrProfile::toString() const {
  std::string out = getName() + " with {\n";
  const char* keys = "";
  for (const auto& [key, attributes] : m_byKey) {
    out += keys;
    out += "[ " + dpID2str(key) + " : ";
    const char* values = "";
    for (const auto* a : attributes) {
      out += values + a->toStringValue();
      values = ", ";
    }
    out += "]";
    keys = ",\n";
  }
  return out + "\n}";
}

}  // namespace LumoFirewall
