#define LUMOFW_UNIT "LumoFWCmd"
#include "lumofw/command.h"

#include <unistd.h>

#include <cstring>

#include "lumofw/exceptions.h"
#include "lumofw/log.h"
#include "lumofw/marrow_port.h"
#include "lumofw/util.h"

namespace LumoFirewall {

namespace {

const char* const kCommandName[kCmdLast + 1] = {
    "unknown", "GetRuleSetCount", "GetRuleSetList", "CreateRuleSet", "GetRootRuleSet", "SetRootRuleSet",
    "ClearRuleSet", "DestroyRuleSet", "GetRuleCountOfRuleSet", "GetRuleSetInfo", "GetRuleOfRuleSet",
    "GetStatOfRuleSet", "GetDlbOfRuleSet", "CreateAddrSet", "DestroyAddrSet", "GetAddrSetTypeAndSize",
    "GetAddrSetInfo", "GetAddressOfAddrSet", "GetAddrValidOfAddrSet", "GetAddressStatOfAddrSet",
    "GetAddrSetCount", "GetAddrSetList", "GetAddrSetStatList", "GetConnectionCount", "GetConnectionStat",
    "CreateSpoofGuard", "DeleteSpoofGuard", "CheckSpoofGuard", "GetSpoofGuardStat", "GetKifStat", "SetKifStat",
    "SetFailPolicy", "EnableVerbose", "DebugComponent", "DebugStatus", "GetFailPolicy", "ClearRootRuleSet",
    "SetConnectionByList", "SetConnectionActionByFilter", "GetKifFlags", "ModifyKifFlags", "SetTimeout",
    "GetTimeout", "ClearAllConnection", "ConfigSharedAddrSet", "GetSharedAddrSet", "SetAddrSetCfg", "GetAlgInfo",
    "GetAlgPortInfo", "ConfigICMPErrPktDrop", "GetNConnInfoByConnId", "GetNConnInfoByTuple",
    "SetNConnActionByConnId", "SetNConnActionByTuple", "SetValtryExportVer", "GetValtryExportVer",
    "GetElementsOfContainer", "GetCpsStat", "ConfigTCPStrict", "GetTCPStrict", "SetKifInfo", "DestroyAllRuleSet",
    "SetRuleSetJump", "GetRuleSetJump", "ClearRuleSetJump", "ClearAddrSet", "DestroyAllAddrSet",
    "SetConnectionByFilter", "SetAllConnection", "KifFastPathFlag", "DeleteFqdnTree", "GetFqdnCount",
    "GetFqdnEntry", "GetUuidEntry", "SetConnAttr", "GetConnAttrInfo", "CreateAddrSet", "AddDomain2IPMapping",
    "GetNConnDPIInfoByID", "SetFloodCfg", "GetFloodStat", "SetUid2SidMapping", "GetUid2SidMapping",
    "GetUid2SidMappingSize", "SetDnsConfigProfile", "GetDnsConfigProfile", "ConfigL7CopyMode", "GetLBConfig",
    "GetLBConfigSize", "GetLBStat", "GetLBStatSize", "ClearLBStat", "GetRTTData", "SetIDSMode", "GetIDSMode",
};

constexpr int kAttempts = 3;

// Gives a message back on every way out unless kept.
struct HeldBuffer {
  CLumoFWLibHandle* handle;
  void* body;
  ~HeldBuffer() {
    if (body) handle->releaseCommandBuffer(body);
  }
  void* keep() {
    void* b = body;
    body = nullptr;
    return b;
  }
};

}  // namespace

const char* CommandName(int command) {
  return command >= 0 && command <= kCmdLast ? kCommandName[command] : kCommandName[0];
}

CLumoFWCmd::CLumoFWCmd(marrow_port_* port) {
  if (port != nullptr) m_initialPort = *port;
  if (marrow_port_type(&m_initialPort) != MARROW_PORT_NONE) {
    LUMOFW_DEBUG(kLogCmd, 1, "cmd initial marrowport: [type %d, %.64s:%d]\n", int(marrow_port_type(&m_initialPort)),
                 m_initialPort.identifier, int(marrow_port_index(&m_initialPort)));
  } else {
    LUMOFW_DEBUG(kLogCmd, 1, "cmd initial marrowport: none\n");
  }
  m_port = m_initialPort;
}

bool CLumoFWCmd::setMARROWPort(marrow_port_* port, bool force) {
  if (port != nullptr && (force || marrow_port_type(&m_initialPort) == MARROW_PORT_NONE)) m_port = *port;
  return marrow_port_type(&m_port) != MARROW_PORT_NONE;
}

bool CLumoFWCmd::toMessage(void* buffer, unsigned length, unsigned* written) {
  if (buffer == nullptr || length < LUMO_CMD_HDR_SIZE) return false;
  auto* header = static_cast<lumo_cmd_hdr_*>(buffer);
  // A body that cannot be written leaves a length the send then refuses.
  unsigned body = UINT32_MAX;
  writeCmdBody(header + 1, length - LUMO_CMD_HDR_SIZE, &body, 0);
  header->bodyLength = body;
  header->command = uint16_t(getCommand());
  header->reserved = 0;
  header->status = 0;
  if (written) *written = body + LUMO_CMD_HDR_SIZE;
  return true;
}

std::string CLumoFWCmd::marrowportToString(const char* prefix) const {
  const unsigned type = marrow_port_type(&m_port);
  if (type == MARROW_PORT_NONE) return "";
  std::string out;
  if (prefix != nullptr) out = std::string(" ") + prefix;
  const std::string id(m_port.identifier, strnlen(m_port.identifier, sizeof m_port.identifier));
  char text[160];
  switch (type) {
    case MARROW_PORT_VNIC:
      fw_vnic2str(&m_port, text, sizeof text);
      return out + " vnic " + text;
    case MARROW_PORT_SWITCH_PORT:
      fw_marrowport2str(&m_port, text, sizeof text);
      return out + " marrowport " + text;
    case MARROW_PORT_FILTER: return out + " filter " + id;
    case MARROW_PORT_VIF: return out + " vif " + id;
    default:
      throw CUnsupportedException(FW_STATUS_NOT_SUPPORTED,
                                  FormatText("unsupported marrowport type %d", int(type)).c_str());
  }
}

bool CLumoFWFixedCmd::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  if (body == nullptr || room < m_size) return false;
  std::memset(body, 0, m_size);
  fill(static_cast<uint8_t*>(body));
  if (written) *written = m_size;
  return true;
}

bool CLumoFWCmd::releaseCmdBuffer(CLumoFWLibHandle* handle, const void* reply) {
  try {
    void* body = const_cast<uint8_t*>(static_cast<const uint8_t*>(reply)) - LUMO_CMD_HDR_SIZE;
    return handle->releaseCommandBuffer(body) == FW_STATUS_OK;
  } catch (...) {
    return false;
  }
}

FWStatus_t CLumoFWCmd::execute(CLumoFWLibHandle* handle, void** reply, unsigned* replyLength, void* channelArgument) {
  *reply = nullptr;
  *replyLength = 0;
  const unsigned size = getMsgSize();
  if (size > UINT32_MAX - LUMO_CMD_HDR_SIZE) return FW_STATUS_INTEGER_TOO_LARGE;
  void* body = nullptr;
  if (FWStatus_t st = handle->getCommandBuffer(&body, size + LUMO_CMD_HDR_SIZE)) return st;
  HeldBuffer held{handle, body};
  try {
    LUMOFW_DEBUG(kLogCmd, 1, "command %s [agent %.32s, type %d, uuid %.64s, idx %d]\n", CommandName(getCommand()),
                 m_port.agent, int(marrow_port_type(&m_port)), m_port.identifier, int(marrow_port_index(&m_port)));
    unsigned written = 0;
    if (!toMessage(body, size + LUMO_CMD_HDR_SIZE, &written)) return FW_STATUS_BUFFER_TOO_SMALL;
    handle->addCommand(body, written);
    marrow_port_* port = marrow_port_type(&m_port) != MARROW_PORT_NONE ? &m_port : nullptr;
    const auto* header = static_cast<const lumo_cmd_hdr_*>(body);
    for (int attempt = 1;; ++attempt) {
      if (FWStatus_t st = handle->flushCommandBuffer(body, size + LUMO_CMD_HDR_SIZE, port, channelArgument)) return st;
      const FWStatus_t status = header->status;
      if (status == FW_STATUS_OK) break;
      LUMOFW_LOG(kLogWarning, "failed to execute command %s: %s\n\n", CommandName(getCommand()),
                 FW_StatusToString(status));
      if (status != FW_STATUS_BAD_STATE || attempt == kAttempts) return status;
      sleep(1);
    }
    *reply = static_cast<uint8_t*>(body) + LUMO_CMD_HDR_SIZE;
    *replyLength = size;
    checkCmdReply(*reply, size);
    held.keep();
    return FW_STATUS_OK;
  } catch (const CLumoFWException& e) {
    LUMOFW_LOG(kLogWarning, "%s\n", e.what());
    *reply = nullptr;
    *replyLength = 0;
    return e.retcode();
  } catch (...) {
    *reply = nullptr;
    *replyLength = 0;
    return FW_STATUS_UNKNOWN;
  }
}

unsigned CLumoFWIDList::getMsgSize() const {
  if (m_ids.size() >= (1u << 30)) throw CIntegerOverflowException("connection count overflows", long(m_ids.size()));
  return unsigned(m_ids.size() * 4);
}

std::string CLumoFWIDList::toString() const {
  std::string out = "{";
  for (unsigned id : m_ids) {
    if (out.size() > 1) out += ",";
    out += std::to_string(id);
  }
  return out + "}";
}

bool CLumoFWIDList::toMessage(void* buffer, unsigned length, unsigned* written) {
  const unsigned size = getMsgSize();
  if (length < size) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  for (unsigned id : m_ids) {
    std::memcpy(out, &id, 4);
    out += 4;
  }
  if (written) *written = size;
  return true;
}

bool CLumoFWIDList::addID(unsigned id) {
  m_ids.insert(id);
  return true;
}

bool CLumoFWIDList::operator<(const CLumoFWIDList& other) const {
  if (getType() != other.getType()) return getType() < other.getType();
  throw CUnsupportedException("compare two connection list");
}

}  // namespace LumoFirewall
