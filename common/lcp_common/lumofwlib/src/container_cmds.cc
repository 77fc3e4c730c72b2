// Container commands: the create head with its chain, and the reading of a
// container's chain from the module's reply.
#define LUMOFW_UNIT "LumoFWCmdContainer"
#include "lumofw/container_cmds.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "lumofw/l7_attribute.h"
#include "lumofw/log.h"

namespace LumoFirewall {

namespace {

constexpr unsigned kCreateHead = sizeof(fw_create_addrset_body_);
constexpr unsigned kElementsHead = sizeof(fw_get_elements_body_);
constexpr uint8_t kRequestFlags = 0x03;  // cleared by the module once it fills the identifiers

static_assert(kCreateHead == 94 && kElementsHead == 70);

FWAddrSetID_t NameField(const std::string& name) {
  FWAddrSetID_t id{};
  std::memcpy(id.name, name.data(), std::min(name.size(), sizeof id.name - 1));
  return id;
}

bool RoomFor(const void* body, unsigned room, unsigned size) {
  if (body == nullptr) return false;
  if (room < size) {
    LUMOFW_LOG(kLogError, "failed to write command body buffer size: %u required size: %u\n\n", room, size);
    return false;
  }
  return true;
}

}  // namespace

// ---- Create ----

CLumoFWCmdCreateContainer::CLumoFWCmdCreateContainer(marrow_port_* port, const std::string& name, FWContainerType type)
    : CLumoFWCmd(port),
      m_description(type == kContainerAttrProfile ? "create attrprofile" : "create container"),
      m_container(type == kContainerAttrProfile ? new CLumoFWAttrProfile(name)
                                                : CLumoFWContainer::BuildContainer(name, type)) {}

unsigned CLumoFWCmdCreateContainer::getMsgSize() const { return kCreateHead + m_container->getMsgSize(); }

std::string CLumoFWCmdCreateContainer::toString() const {
  return m_description + " " + m_container->toString() + "\n";
}

bool CLumoFWCmdCreateContainer::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  const unsigned size = getMsgSize();
  if (!RoomFor(body, room, size)) return false;
  auto* bytes = static_cast<uint8_t*>(body);
  fw_create_addrset_body_ head{};
  head.name = NameField(m_container->getName());
  head.count = uint32_t(m_container->getCount());
  head.kind = m_container->getContainerType();
  head.size = size - kCreateHead;
  head.flags = kRequestFlags;
  WriteAt(bytes, head);
  unsigned chain = 0;
  const bool ok = m_container->toMessage(bytes + kCreateHead, room - kCreateHead, &chain);
  if (written) *written = kCreateHead + chain;
  return ok;
}

void CLumoFWCmdCreateContainer::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < kCreateHead) return;
  const auto head = ReadAt<fw_create_addrset_body_>(reply);
  if ((head.flags & kRequestFlags) == kRequestFlags) {
    std::memset(m_txn, 0, sizeof m_txn);
    return;
  }
  LUMOFW_DEBUG(kLogCmd, 0, "transaction id: 0x%08x, 0x%08x, 0x%08x, 0x%08x\n", head.txn[0], head.txn[1], head.txn[2],
               head.txn[3]);
  std::memcpy(m_txn, head.txn, sizeof m_txn);
}

// ---- Get elements ----

CLumoFWCmdGetElementsOfContainer::CLumoFWCmdGetElementsOfContainer(marrow_port_* port, const std::string& name,
                                                                   FWContainerType type, unsigned count,
                                                                   unsigned replySize)
    : CLumoFWCmd(port), m_count(count), m_replySize(replySize), m_container(CLumoFWContainer::BuildContainer(name, type)) {}

unsigned CLumoFWCmdGetElementsOfContainer::getMsgSize() const { return kElementsHead + m_replySize; }

bool CLumoFWCmdGetElementsOfContainer::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  const unsigned size = getMsgSize();
  if (!RoomFor(body, room, size)) return false;
  // The room for the reply goes out zeroed: no stale heap reaches the module,
  // and a short reply reads as an empty chain.
  std::memset(body, 0, size);
  fw_get_elements_body_ head{};
  head.name = NameField(m_container->getName());
  head.type = m_container->getContainerType();
  head.count = m_count;
  WriteAt(body, head);
  if (written) *written = size;
  return true;
}

void CLumoFWCmdGetElementsOfContainer::checkCmdReply(const void* reply, unsigned length) {
  // The chain is read only within the reply actually held.
  const unsigned size = std::min(length, getMsgSize());
  if (reply == nullptr || size < kElementsHead ||
      !m_container->parseTLVChain(
          reinterpret_cast<const FWtlvChain*>(static_cast<const uint8_t*>(reply) + kElementsHead),
          size - kElementsHead))
    LUMOFW_LOG(kLogError, "failed to parse the tlv chain\n\n");
}

bool CLumoFWCmdGetElementsOfContainer::elementsToCharArray(char** out, unsigned capacity, unsigned* count) const {
  if (!m_container->elementsToCharArray(out, capacity)) {
    LUMOFW_LOG(kLogError, "failed to convert tlv elements into a char array\n");
    return false;
  }
  if (count) *count = unsigned(m_container->getCount());
  return true;
}

}  // namespace LumoFirewall
