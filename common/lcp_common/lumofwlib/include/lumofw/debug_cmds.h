// A filter's small switches: the module's debug levels and their status, the
// data-path log level, ICMP error drop, TCP strict, the export version a
// moving VM's states use, and intrusion-detection mode; and the channel
// statement of a configuration text, which opens the library rather than
// being sent.
//
// Component word (32, 33), 4 bytes: bits 0-23 component | 24-27 level | 28-31 zero
// Debug status (34), 24 bytes: 0 level u8[22] | 22 count | 23 reserved
// Switch words (49, 58, 59, 93, 94) and the export version (54, 55): one u32
#pragma once

#include <netinet/in.h>

#include <string>

#include "lumofw/command.h"
#include "lumofw/lumofw.h"

extern "C" {
struct FWValtryExportver_ {
  uint32_t version;
} LUMOFW_PACKED;

enum : unsigned { FW_DEBUG_COMPONENTS = 22 };
struct FWDebugStatus_ {
  uint8_t level[FW_DEBUG_COMPONENTS];
  uint8_t count;  // how many levels the caller wants
  uint8_t reserved;
} LUMOFW_PACKED;

extern const char* g_lumofw_debug_component_names[FW_DEBUG_COMPONENTS];
}

namespace LumoFirewall {

enum : int {
  kCmdEnableVerbose = 32,
  kCmdDebugComponent = 33,
  kCmdDebugStatus = 34,
  kCmdConfigICMPErrPktDrop = 49,
  kCmdSetValtryExportver = 54,
  kCmdGetValtryExportver = 55,
  kCmdConfigTCPStrict = 58,
  kCmdGetTCPStrict = 59,
  kCmdSetIDSMode = 93,
  kCmdGetIDSMode = 94,
};

// The library's own verbose components of the module: data and control path.
enum : unsigned { kVerboseDataPath = 1, kVerboseControlPath = 2 };
constexpr unsigned kDebugLevels = 16;

// A component and its level in one word (bits 0-23 and 24-27).
class CLumoFWComponentLevelCmd : public CLumoFWFixedCmd {
 protected:
  CLumoFWComponentLevelCmd(marrow_port_* port, int command, unsigned component, unsigned level)
      : CLumoFWFixedCmd(port, command, 4), m_component(component), m_level(level) {}
  unsigned m_component, m_level;

 private:
  void fill(uint8_t* body) const override;
};

class CLumoFWCmdEnableVerbose : public CLumoFWComponentLevelCmd {
 public:
  // Throws CUnsupportedException for a component other than 1 or 2, then
  // for a level of 16 or more.
  CLumoFWCmdEnableVerbose(marrow_port_* port, unsigned component, unsigned level);
  std::string toString() const override;
};

class CLumoFWCmdDebugComponent : public CLumoFWComponentLevelCmd {
 public:
  // A component of 22 or more other than 255 (all) throws, then a level of
  // 16 or more.
  CLumoFWCmdDebugComponent(marrow_port_* port, unsigned component, unsigned level);
  std::string toString() const override;
};

class CLumoFWCmdDebugStatus : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdDebugStatus(marrow_port_* port) : CLumoFWFixedCmd(port, kCmdDebugStatus, 24) {}
  std::string toString() const override { return "debug status"; }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override { body[22] = FW_DEBUG_COMPONENTS; }
};

// One switch bit in a word: the ICMP-error drop, TCP strict, IDS mode.
class CLumoFWSwitchCmd : public CLumoFWFixedCmd {
 public:
  std::string toString() const override { return (m_on ? "enable " : "disable ") + std::string(m_what); }

 protected:
  CLumoFWSwitchCmd(marrow_port_* port, int command, bool on, const char* what)
      : CLumoFWFixedCmd(port, command, 4), m_on(on), m_what(what) {}

 private:
  void fill(uint8_t* body) const override { body[0] = m_on ? 1 : 0; }
  bool m_on;
  const char* m_what;
};

class CLumoFWCmdConfigICMPErrPktDrop : public CLumoFWSwitchCmd {
 public:
  CLumoFWCmdConfigICMPErrPktDrop(marrow_port_* port, int enable)
      : CLumoFWSwitchCmd(port, kCmdConfigICMPErrPktDrop, enable != 0, "ICMP err pkt drop") {}
};

class CLumoFWCmdConfigTCPStrict : public CLumoFWSwitchCmd {
 public:
  CLumoFWCmdConfigTCPStrict(marrow_port_* port, bool enable)
      : CLumoFWSwitchCmd(port, kCmdConfigTCPStrict, enable, "tcp strict") {}
};

class CLumoFWCmdSetIDSMode : public CLumoFWSwitchCmd {
 public:
  CLumoFWCmdSetIDSMode(marrow_port_* port, bool enable) : CLumoFWSwitchCmd(port, kCmdSetIDSMode, enable, "ids") {}
};

class CLumoFWCmdGetTCPStrict : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdGetTCPStrict(marrow_port_* port) : CLumoFWFixedCmd(port, kCmdGetTCPStrict, 4) {}
  std::string toString() const override { return "describe tcp strict"; }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t*) const override {}
};

class CLumoFWCmdGetIDSMode : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdGetIDSMode(marrow_port_* port) : CLumoFWFixedCmd(port, kCmdGetIDSMode, 4) {}
  std::string toString() const override { return "get ids mode"; }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t*) const override {}
};

class CLumoFWCmdSetValtryExportver : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdSetValtryExportver(marrow_port_* port, const FWValtryExportver_* record)
      : CLumoFWCmdSetValtryExportver(port, record->version) {}
  CLumoFWCmdSetValtryExportver(marrow_port_* port, unsigned version)
      : CLumoFWFixedCmd(port, kCmdSetValtryExportver, 4), m_version(version) {}
  void setValtryExportver(unsigned version) { m_version = version; }
  std::string toString() const override { return "set exportver  " + std::to_string(m_version); }

 private:
  void fill(uint8_t* body) const override;
  uint32_t m_version;
};

class CLumoFWCmdGetValtryExportver : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdGetValtryExportver(marrow_port_* port) : CLumoFWFixedCmd(port, kCmdGetValtryExportver, 4) {}
  CLumoFWCmdGetValtryExportver(marrow_port_* port, const FWValtryExportver_* request)
      : CLumoFWFixedCmd(port, kCmdGetValtryExportver, 4), m_request(request->version) {}
  std::string toString() const override { return "describe exportver"; }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override;
  uint32_t m_request = 0;
};

// The channel statement of a configuration text: never sent, it opens a
// library handle on the channel it names.
class CLumoFWCmdConfig : public CLumoFWCmd {
 public:
  // Kind 2 (socket) when `socket`, else 3 (gricom).
  CLumoFWCmdConfig(bool socket, in_addr address, unsigned short port, const char* saveTo);
  // Kind 1 with `name` as the device when `device`, else 4 with it as the file.
  CLumoFWCmdConfig(bool device, const char* name, const char* saveTo);

  unsigned getMsgSize() const override { return 0; }
  int getType() const override { return kObjCommandBase; }
  int getCommand() const override { return kCmdUnknown; }
  bool writeCmdBody(void*, unsigned, unsigned*, unsigned) override { return false; }
  std::string toString() const override;

  // Opens a library handle on the channel into *handle.
  FWStatus_t eval(fwlibhandle_** handle) const;

  FWIOType_t kind() const { return m_kind; }
  const std::string& deviceName() const { return m_device; }
  const std::string& fileName() const { return m_file; }
  in_addr address() const { return m_address; }
  unsigned short ipPort() const { return m_ipPort; }
  const std::string& saveTo() const { return m_saveTo; }

 private:
  FWIOType_t m_kind;
  std::string m_device, m_file;
  in_addr m_address{};
  unsigned short m_ipPort = 0;
  std::string m_saveTo;
};

}  // namespace LumoFirewall
