// Layer-7 attribute groups of the configuration language and the profiles
// made of them.
#include <memory>

#include "config_actions.h"
#include "config_parse.h"
#include "lumofw/connattr_cmds.h"
#include "lumofw/container_cmds.h"
#include "lumofw/identity_cmds.h"
#include "lumofw/util.h"

namespace LumoFirewall {

namespace {

constexpr FwAttrOperator kOperatorEqual = 0;

CLumoFWL7Attribute Attribute(FWAttrKeyID key, const std::string& value) {
  return CLumoFWL7Attribute(key, value, kOperatorEqual);
}
CLumoFWL7Attribute Attribute(FWAttrKeyID key, int32_t value) {
  return CLumoFWL7Attribute(key, long(value), kOperatorEqual);
}
CLumoFWL7Attribute Attribute(FWAttrKeyID key, uint64_t value) {
  return CLumoFWL7Attribute(key, static_cast<unsigned long>(value), kOperatorEqual);
}
CLumoFWL7Attribute Attribute(FWAttrKeyID key, const fw_l7_uuid_& value) {
  return CLumoFWL7Attribute(key, value.second, value.first, kOperatorEqual);
}

}  // namespace

fw_l7_uuid_* L7Uuid(const char* name, const char* text) {
  fw_l7_uuid_ value{name, {}};
  if (!normalstr2uuid(value.second.data(), text)) Fail(FW_STATUS_OK, 256, "invalid uuid value %s", text);
  return new fw_l7_uuid_(std::move(value));
}

template <class V>
L7Attributes* L7Group(const char* key, std::list<V>* values) {
  auto held = Own(values);
  const _FWAttrKey* found = str2attrkey(key);
  if (!found) Fail(FW_STATUS_OK, 256, "invalid key %s", key);
  auto list = std::make_unique<L7Attributes>();
  for (const V& value : *held) {
    try {
      list->push_back(Attribute(FWAttrKeyID(found->keyID), value));
    } catch (const CLumoFWException& e) {
      // The attribute's own status is not the parse's.
      throw CParseFailure(FW_STATUS_OK, e.what());
    }
  }
  return list.release();
}

template L7Attributes* L7Group(const char*, std::list<std::string>*);
template L7Attributes* L7Group(const char*, std::list<int32_t>*);
template L7Attributes* L7Group(const char*, std::list<uint64_t>*);
template L7Attributes* L7Group(const char*, std::list<fw_l7_uuid_>*);

L7Attributes* L7Join(L7Attributes* list, L7Attributes* more) {
  auto held = Own(more);
  list->splice(list->end(), *held);
  return list;
}

CLumoFWCmd* NewAttrProfile(marrow_port_* port, const char* name, L7Attributes* attributes) {
  auto held = Own(attributes);
  // A refused name reaches the loader with the container's own status.
  auto cmd = Unguarded([&] { return std::make_unique<CLumoFWCmdCreateContainer>(port, name, kContainerAttrProfile); });
  for (const CLumoFWL7Attribute& attribute : *held) {
    auto copy = std::make_unique<CLumoFWL7Attribute>(attribute);
    PARSE_TRACE(" adding element\n");
    cmd->addElement(copy.release());
  }
  return cmd.release();
}

CLumoFWCmd* NewDomainMap(marrow_port_* port, fw_l7_uuid_* domain, CLumoFWAddressList* addresses) {
  auto name = Own(domain);
  auto list = Own(addresses);
  constexpr unsigned kMappedAddressNumber = 100;
  auto cmd = Unguarded([&] {
    return std::make_unique<CLumoFWCmdAddDomain2IPMapping>(
        port, CLumoFWL7Attribute(FW_ATTR_FQDN, name->second, name->first, kOperatorEqual));
  });
  // The list keeps its members, so each goes over as a copy made from its record.
  for (size_t i = 0, n = list->count(); i < n; ++i) {
    FWAddress_ record{};
    unsigned written = 0;
    if (!const_cast<CLumoFWAddress*>(list->at(i))->toMessage(&record, sizeof record, &written))
      Fail(FW_STATUS_OK, 256, "internal error");
    cmd->addAddress(std::unique_ptr<CLumoFWAddress>(CLumoFWAddressFactory::newFromMsgBuf(&record)),
                    kMappedAddressNumber);
  }
  return cmd.release();
}

CLumoFWCmd* NewUid2Sid(marrow_port_* port, const char* user, std::list<std::string>* sids) {
  auto texts = Own(sids);
  fwattr_sid record{};
  if (!sid_str2bin(user, &record)) Fail(FW_STATUS_OK, 256, "invalid uid");
  const uint32_t correlation = jhash32(&record, sizeof record, 0);
  auto cmd = Unguarded(
      [&] { return std::make_unique<CLumoFWCmdSetUid2SidMapping>(port, FW_UID2SID_ADD, record, correlation); });
  for (const std::string& text : *texts) {
    fwattr_sid sid{};
    if (!sid_str2bin(text.c_str(), &sid)) Fail(FW_STATUS_OK, 256, "invalid sid : %s\n", text.c_str());
    cmd->addSid(&sid, 1);
  }
  return cmd.release();
}

CLumoFWCmd* NewConnAttr(marrow_port_* port, FWConnection_* conn, int64_t stateId, L7Attributes* attributes) {
  auto held = Own(attributes);
  auto record = Own(conn);
  constexpr FWAttrOpType kOpSet = 0;
  std::unique_ptr<CLumoFWCmdSetConnAttr> cmd;
  if (record) {
    cmd = Unguarded([&] { return std::make_unique<CLumoFWCmdSetConnAttr>(port, *record, kOpSet); });
  } else if (stateId != 0) {
    cmd = Unguarded([&] { return std::make_unique<CLumoFWCmdSetConnAttr>(port, htonll(uint64_t(stateId)), kOpSet); });
  } else {
    Fail(FW_STATUS_OK, 256, "connection attributes name neither a connection nor a state id");
  }
  for (const CLumoFWL7Attribute& attribute : *held) cmd->addAttribute(std::make_unique<CLumoFWL7Attribute>(attribute));
  return cmd.release();
}

}  // namespace LumoFirewall
