// The channel statement of a configuration text: it is never sent, the
// loader opens a library handle on the channel it names.
#define LUMOFW_UNIT "LumoFWCmdConfig"
#include <arpa/inet.h>

#include "lumofw/debug_cmds.h"
#include "lumofw/log.h"

namespace LumoFirewall {

CLumoFWCmdConfig::CLumoFWCmdConfig(bool socket, in_addr address, unsigned short port, const char* saveTo)
    : CLumoFWCmd(nullptr), m_kind(socket ? FW_IO_SOCKET : FW_IO_GRICOM), m_address(address), m_ipPort(port) {
  if (saveTo) m_saveTo = saveTo;
}

CLumoFWCmdConfig::CLumoFWCmdConfig(bool device, const char* name, const char* saveTo)
    : CLumoFWCmd(nullptr), m_kind(device ? FW_IO_IOCTL : FW_IO_FILE) {
  (device ? m_device : m_file) = name ? name : "";
  if (saveTo) m_saveTo = saveTo;
}

std::string CLumoFWCmdConfig::toString() const {
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &m_address, dotted, sizeof dotted);
  std::string text = "config ";
  switch (m_kind) {
    case FW_IO_IOCTL:
      text += "device " + m_device;
      break;
    case FW_IO_SOCKET:
    case FW_IO_GRICOM:
      text += (m_kind == FW_IO_SOCKET ? "socket " : "gricom ") + std::string(dotted) + ":" + std::to_string(m_ipPort);
      break;
    default:
      text += "file " + m_file;
      break;
  }
  if (!m_saveTo.empty()) text += " " + m_saveTo;
  return text;
}

FWStatus_t CLumoFWCmdConfig::eval(fwlibhandle_** handle) const {
  if (handle == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  char address[64] = "";
  const std::string port = std::to_string(m_ipPort);
  const char* parameters[4] = {};
  unsigned count = 2;
  switch (m_kind) {
    case FW_IO_IOCTL:
      parameters[0] = "FWIODeviceName";
      parameters[1] = m_device.c_str();
      break;
    case FW_IO_FILE:
      parameters[0] = "FWIOFileName";
      parameters[1] = m_file.c_str();
      break;
    case FW_IO_SOCKET:
    case FW_IO_GRICOM:
      inet_ntop(AF_INET, &m_address, address, sizeof address);
      parameters[0] = "FWIOAddress";
      parameters[1] = address;
      parameters[2] = "FWIOPort";
      parameters[3] = port.c_str();
      count = 4;
      break;
    default:
      return FW_STATUS_INVALID_ARGUMENT;
  }
  uint32_t unread = 0;
  return FW_Initialize(0x10000, &unread, m_kind, count, parameters, handle);
}

}  // namespace LumoFirewall
