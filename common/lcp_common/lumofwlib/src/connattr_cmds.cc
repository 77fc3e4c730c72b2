// Connection attributes, their count and domain-to-address mappings: bodies
// and what their replies say.
#define LUMOFW_UNIT "LumoFWCmdSetConnAttr"
#include "lumofw/connattr_cmds.h"

#include <cerrno>
#include <cstring>

#include "bytes.h"
#include "lumofw/exceptions.h"
#include "lumofw/log.h"

namespace LumoFirewall {

namespace {

// The reply status that checkCmdReply turns into CInvalidUidException; other nonzero statuses
// become a general ioctl error.
constexpr uint32_t kReplyNoUidMapping = 70;
constexpr unsigned kAddressSlot = sizeof(FWAddress_);
// One address entry is a 4-byte time to live and a fixed-size slot. getMsgSize and writeCmdBody
// both count in this unit and must stay in step.
constexpr unsigned kPerAddress = 4 + kAddressSlot;

}  // namespace

// The selector records which field identifies the connection. The body has room for both forms, so
// the unused state id goes out as 0.
CLumoFWCmdSetConnAttr::CLumoFWCmdSetConnAttr(marrow_port_* port, const FWConnection_& conn, FWAttrOpType op)
    : CLumoFWCmd(port), m_selector(kConnAttrByTuple), m_op(op), m_conn(conn), m_stateId(0) {}

CLumoFWCmdSetConnAttr::CLumoFWCmdSetConnAttr(marrow_port_* port, unsigned long stateId, FWAttrOpType op)
    : CLumoFWCmd(port), m_selector(kConnAttrById), m_op(op), m_stateId(stateId) {}

// Takes ownership of the attribute; writeCmdBody later sends the whole set as one chain after the
// head.
void CLumoFWCmdSetConnAttr::addAttribute(std::unique_ptr<CLumoFWL7Attribute> attribute) {
  m_attributes.addAttribute(std::move(attribute));
}

std::string CLumoFWCmdSetConnAttr::toString() const {
  return "set connection attr\n{\n" + m_attributes.toString() + "}";
}

bool CLumoFWCmdSetConnAttr::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  const unsigned size = getMsgSize();
  // Refuses before writing anything, so a buffer that is too small stays unchanged.
  if (body == nullptr || room < size) return false;
  auto* bytes = static_cast<uint8_t*>(body);
  // Value-initialised, so members not assigned below go out as zero.
  fw_conn_attr_head_ head{};
  head.op = m_op;
  head.conn = m_conn;
  head.selector = m_selector;
  head.stateId = m_stateId;
  head.count = uint32_t(m_attributes.getCount());
  // The length of what follows the head: if the message is the head plus 40 bytes of attributes,
  // this is 40.
  head.chainLength = size - unsigned(sizeof head);
  WriteAt(bytes, head);
  unsigned chain = 0;
  if (!m_attributes.toMessage(bytes + sizeof head, room - unsigned(sizeof head), &chain)) return false;
  // Reports what the attributes really wrote and not the size computed beforehand.
  if (written) *written = unsigned(sizeof head) + chain;
  return true;
}

void CLumoFWCmdSetConnAttr::checkCmdReply(const void* reply, unsigned length) {
  // A reply too short to hold a status counts as success.
  if (reply == nullptr || length < 4) return;
  const uint32_t status = ReadAt<uint32_t>(reply);
  if (status == 0) return;
  // Thrown from here, the error reaches C callers as a status through ApiGuard.
  if (status == kReplyNoUidMapping) throw CInvalidUidException();
  throw CIoctlException("unknown error", EINVAL);
}

// The tuple form has its own selector, different from the kConnAttrByTuple of the set command,
// while the id form below shares kConnAttrById with it.
CLumoFWCmdGetConnAttrInfo::CLumoFWCmdGetConnAttrInfo(marrow_port_* port, const FWConnection_& conn)
    : CLumoFWFixedCmd(port, kCmdGetConnAttrInfo, sizeof(fw_conn_attr_info_)),
      m_selector(kConnAttrInfoByTuple),
      m_conn(conn),
      m_stateId(0) {}

CLumoFWCmdGetConnAttrInfo::CLumoFWCmdGetConnAttrInfo(marrow_port_* port, unsigned long stateId)
    : CLumoFWFixedCmd(port, kCmdGetConnAttrInfo, sizeof(fw_conn_attr_info_)),
      m_selector(kConnAttrById),
      m_stateId(stateId) {}

// Request and reply share one record: count and size leave here as zero and are read back from the
// reply.
void CLumoFWCmdGetConnAttrInfo::fill(uint8_t* body) const {
  fw_conn_attr_info_ info{};
  info.selector = m_selector;
  info.conn = m_conn;
  info.stateId = m_stateId;
  WriteAt(body, info);
}

std::string CLumoFWCmdGetConnAttrInfo::toString() const {
  // A zero id marks the tuple form, whose constructor sets it so.
  if (m_stateId != 0) return "get connection attr  state_id : " + std::to_string(m_stateId);
  return "get connection attr  conn : <need to pring the FWConnection_t>";
}

void CLumoFWCmdGetConnAttrInfo::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < sizeof(fw_conn_attr_info_)) return;
  const auto info = ReadAt<fw_conn_attr_info_>(reply);
  // Held over the null test and both calls, so code that takes the same mutex cannot swap the
  // printer or its context in between.
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  if (!g_lumofw_pretty_printing) return;
  g_lumofw_pretty_printing(g_lumofw_pretty_printing_context, "attribute count : %u\n", unsigned(info.count));
  g_lumofw_pretty_printing(g_lumofw_pretty_printing_context, "serialize size : %u\n", unsigned(info.size));
}

CLumoFWCmdAddDomain2IPMapping::CLumoFWCmdAddDomain2IPMapping(marrow_port_* port, const CLumoFWL7Attribute& domain)
    : CLumoFWCmd(port), m_domain(domain) {}

void CLumoFWCmdAddDomain2IPMapping::addAddress(std::unique_ptr<CLumoFWAddress> address, unsigned int timeToLive) {
  // Null is dropped, so toString and writeCmdBody can dereference each stored address without a
  // test.
  if (address) m_addresses.emplace_back(std::move(address), timeToLive);
}

unsigned CLumoFWCmdAddDomain2IPMapping::getMsgSize() const {
  // Three addresses, for example, add three times kPerAddress, however few bytes each address
  // really fills.
  return unsigned(sizeof(fw_domain2ip_head_) + m_domain.getMsgSize() + kPerAddress * m_addresses.size());
}

std::string CLumoFWCmdAddDomain2IPMapping::toString() const {
  std::string out = "add domain2ip mapping" + m_domain.toString() + "{\n";
  const char* between = "";
  for (const auto& [address, ttl] : m_addresses) {
    out += between + ("[" + std::to_string(ttl) + address->toString() + "]");
    between = ", ";
  }
  return out + "}";
}

bool CLumoFWCmdAddDomain2IPMapping::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  const unsigned size = getMsgSize();
  if (body == nullptr || room < size) return false;
  auto* bytes = static_cast<uint8_t*>(body);
  // The head carries the number of addresses and the byte count after the head, which covers the
  // domain attribute as well as the address entries.
  WriteAt(bytes, fw_domain2ip_head_{uint32_t(m_addresses.size()), size - unsigned(sizeof(fw_domain2ip_head_))});
  unsigned at = sizeof(fw_domain2ip_head_), one = 0;
  if (!m_domain.toMessage(bytes + at, size - at, &one)) return false;
  // The addresses start where the domain attribute really ended.
  at += one;
  for (const auto& [address, ttl] : m_addresses) {
    WriteAt(bytes + at, ttl);
    // An address may fill less than its slot, and the rest would otherwise carry old buffer
    // contents.
    std::memset(bytes + at + 4, 0, kAddressSlot);
    if (!address->toMessage(bytes + at + 4, kAddressSlot, &one)) return false;
    // Steps by the whole entry and not by the bytes written, which keeps the entries at a fixed
    // stride.
    at += kPerAddress;
  }
  if (written) *written = at;
  return true;
}

}  // namespace LumoFirewall
