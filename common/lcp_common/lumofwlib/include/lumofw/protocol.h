// The protocol a rule matches and the matches that refine it: ports,
// TCP flags and options, ICMP type and code, and the connection modifiers.
// A rule writes its list of matches into the 56-byte connection area and
// its port lists into the two 38-byte port areas of the rule record.
//
// Element: header u16 (bits 0-1 dir, 2 negate, 3-10 match type), payload.
//   port 2 (BE) | range 6: low BE, high BE, 0 | set 36: 0 count (bits 0-3)
//   | 2 slots[15] BE | 32 range bitmap | flags 6: u16 bits 0-8
//   | options 42: u16 length, 40 bytes | icmp 6: 0 bit 0 type, bit 1 code | 4 type | 5 code
// Connection area: 0 modifiers (bit 0 stateless, 5-10 DSCP, 11 strict,
//   12 sloppy) | 4 flags-or-ICMP element | 12 TCP-options element
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "lumofw/object.h"

namespace LumoFirewall {

class CLumoFWProtocol : public ILumoFWObject {
 public:
  explicit CLumoFWProtocol(bool layer3) : m_layer3(layer3) {}
  CLumoFWProtocol(bool layer3, uint16_t number, bool negate)
      : m_number(number), m_layer3(layer3), m_negate(negate), m_defined(true) {}
  CLumoFWProtocol(bool defined, uint16_t number, bool layer3, bool negate);

  unsigned getMsgSize() const override { return 0; }
  int getType() const override { return kObjProtocol; }
  std::string toString() const override { return text("protocol", "ethertype"); }
  std::string toString2() const { return text("Protocol :", "Ethertype :"); }
  // The protocol travels in the rule record's own fields: nothing to write.
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;

  void setProtocol(unsigned short number, bool negate);
  uint16_t number() const { return m_number; }
  bool layer3() const { return m_layer3; }
  bool negated() const { return m_negate; }
  bool defined() const { return m_defined; }

 private:
  std::string text(const char* l3, const char* l2) const;
  uint16_t m_number = 0;
  bool m_layer3;
  bool m_negate = false;
  bool m_defined = false;
};

typedef int FWProtocolSpecType_t;
enum : int {
  FW_SPEC_NONE = 0,
  FW_SPEC_L4PORT = 1,
  FW_SPEC_L4PORT_RANGE = 2,
  FW_SPEC_L4PORT_SET = 3,
  FW_SPEC_TCP_FLAGS = 4,
  FW_SPEC_TCP_OPTIONS = 5,
  FW_SPEC_ICMP = 6,
  FW_SPEC_STATELESS = 7,
  FW_SPEC_DSCP = 8,
  FW_SPEC_STRICT = 9,
  FW_SPEC_SLOPPY = 10,
};
enum : uint8_t { FW_SPEC_DIR_CONN = 0, FW_SPEC_DIR_SRC = 1, FW_SPEC_DIR_DST = 2 };
enum { FW_CONN_AREA_SIZE = 56, FW_PORT_AREA_SIZE = 38, FW_PORT_SET_SLOTS = 15, FW_TCP_OPTIONS_MAX = 40 };

uint16_t SpecHeader(uint8_t dir, bool negate, FWProtocolSpecType_t type);

class CLumoFWProtocolSpec : public ILumoFWObject {
 public:
  virtual FWProtocolSpecType_t getSpecType() const = 0;
  virtual void setDir(uint8_t dir);
  uint8_t dir() const { return m_dir; }
  bool negated() const { return m_negate; }
  void setNegate(bool negate) { m_negate = negate; }
  uint16_t header() const { return SpecHeader(m_dir, m_negate, getSpecType()); }

 protected:
  CLumoFWProtocolSpec(uint8_t dir, bool negate);
  // False when the room is short; else stores getMsgSize in `written`.
  bool fits(unsigned length, unsigned* written) const;
  std::string notText() const { return m_negate ? "not " : ""; }
  uint8_t m_dir;
  bool m_negate;
};

class CLumoFWProtocolSpecL4Port : public CLumoFWProtocolSpec {
 public:
  CLumoFWProtocolSpecL4Port(uint8_t dir, uint16_t port, bool negate) : CLumoFWProtocolSpec(dir, negate), m_port(port) {}
  CLumoFWProtocolSpecL4Port(uint8_t dir, const char* text);
  unsigned getMsgSize() const override { return 2; }
  int getType() const override { return kObjSpecL4Port; }
  FWProtocolSpecType_t getSpecType() const override { return FW_SPEC_L4PORT; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  uint16_t port() const { return m_port; }

 private:
  uint16_t m_port;
};

class CLumoFWProtocolSpecL4PortRange : public CLumoFWProtocolSpec {
 public:
  CLumoFWProtocolSpecL4PortRange(uint8_t dir, uint16_t low, uint16_t high, bool negate);
  CLumoFWProtocolSpecL4PortRange(uint8_t dir, const char* text);
  unsigned getMsgSize() const override { return 6; }
  int getType() const override { return kObjSpecL4PortRange; }
  FWProtocolSpecType_t getSpecType() const override { return FW_SPEC_L4PORT_RANGE; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  uint16_t low() const { return m_low; }
  uint16_t high() const { return m_high; }

 private:
  uint16_t m_low, m_high;
};

class CLumoFWProtocolSpecL4PortSet : public CLumoFWProtocolSpec {
 public:
  CLumoFWProtocolSpecL4PortSet(uint8_t dir, bool negate) : CLumoFWProtocolSpec(dir, negate) {}
  CLumoFWProtocolSpecL4PortSet(uint8_t dir, const uint32_t* ranges, unsigned count, bool negate);
  // The wire form: slots with a bitmap of the slots that start a range.
  CLumoFWProtocolSpecL4PortSet(uint8_t dir, const uint16_t* slots, unsigned count, uint16_t bitmap, bool negate);
  CLumoFWProtocolSpecL4PortSet(uint8_t dir, const char* text);
  unsigned getMsgSize() const override { return 36; }
  int getType() const override { return kObjSpecL4PortSet; }
  FWProtocolSpecType_t getSpecType() const override { return FW_SPEC_L4PORT_SET; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;

  // True when added, false when present; past 15 slots CTooManyL4PortException.
  bool addPort(uint16_t port);
  bool addPortRange(uint32_t range);
  bool addPortRange(uint16_t low, uint16_t high) { return addPortRange(uint32_t(low) | uint32_t(high) << 16); }
  unsigned slotsUsed() const { return unsigned(m_ports.size() + 2 * m_ranges.size()); }

 private:
  std::set<uint16_t> m_ports;
  std::set<uint32_t> m_ranges;
};

class CLumoFWProtocolSpecTCPFlags : public CLumoFWProtocolSpec {
 public:
  CLumoFWProtocolSpecTCPFlags(uint8_t dir, uint16_t flags, bool negate);
  unsigned getMsgSize() const override { return 6; }
  int getType() const override { return kObjSpecTCPFlags; }
  FWProtocolSpecType_t getSpecType() const override { return FW_SPEC_TCP_FLAGS; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;

 private:
  uint16_t m_flags;
};

class CLumoFWProtocolSpecTCPOptions : public CLumoFWProtocolSpec {
 public:
  CLumoFWProtocolSpecTCPOptions(uint8_t dir, const uint8_t* options, unsigned length, bool negate);
  unsigned getMsgSize() const override { return 42; }
  int getType() const override { return kObjSpecTCPOptions; }
  FWProtocolSpecType_t getSpecType() const override { return FW_SPEC_TCP_OPTIONS; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;

 private:
  uint8_t m_options[FW_TCP_OPTIONS_MAX] = {};
  uint32_t m_length;
};

class CLumoFWProtocolSpecICMPType : public CLumoFWProtocolSpec {
 public:
  CLumoFWProtocolSpecICMPType(uint8_t dir, uint8_t type, bool negate)
      : CLumoFWProtocolSpec(dir, negate), m_type(type) {}
  CLumoFWProtocolSpecICMPType(uint8_t dir, uint8_t type, uint8_t code, bool negate)
      : CLumoFWProtocolSpec(dir, negate), m_type(type), m_hasCode(true), m_code(code) {}
  unsigned getMsgSize() const override { return 6; }
  int getType() const override { return kObjSpecICMPType; }
  FWProtocolSpecType_t getSpecType() const override { return FW_SPEC_ICMP; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;

 private:
  uint8_t m_type;
  bool m_hasCode = false;
  uint8_t m_code = 0;
};

// The connection modifiers: bits in the first word of the connection area.
class CLumoFWProtocolSpecModifier : public CLumoFWProtocolSpec {
 public:
  unsigned getMsgSize() const override { return FW_CONN_AREA_SIZE; }
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  virtual uint16_t bits() const = 0;

 protected:
  CLumoFWProtocolSpecModifier() : CLumoFWProtocolSpec(FW_SPEC_DIR_CONN, false) {}
};

class CLumoFWProtocolSpecStateless : public CLumoFWProtocolSpecModifier {
 public:
  int getType() const override { return kObjSpecStateless; }
  FWProtocolSpecType_t getSpecType() const override { return FW_SPEC_STATELESS; }
  std::string toString() const override { return "stateless"; }
  uint16_t bits() const override { return 1u << 0; }
};

class CLumoFWProtocolSpecDSCP : public CLumoFWProtocolSpecModifier {
 public:
  explicit CLumoFWProtocolSpecDSCP(uint8_t dscp);
  int getType() const override { return kObjSpecDSCP; }
  FWProtocolSpecType_t getSpecType() const override { return FW_SPEC_DSCP; }
  std::string toString() const override { return "dscp " + std::to_string(m_dscp); }
  uint16_t bits() const override { return uint16_t(m_dscp << 5); }

 private:
  uint8_t m_dscp;
};

class CLumoFWProtocolSpecStrict : public CLumoFWProtocolSpecModifier {
 public:
  int getType() const override { return kObjSpecStrict; }
  FWProtocolSpecType_t getSpecType() const override { return FW_SPEC_STRICT; }
  std::string toString() const override { return "strict"; }
  uint16_t bits() const override { return 1u << 11; }
};

class CLumoFWProtocolSpecSloppy : public CLumoFWProtocolSpecModifier {
 public:
  int getType() const override { return kObjSpecSloppy; }
  FWProtocolSpecType_t getSpecType() const override { return FW_SPEC_SLOPPY; }
  std::string toString() const override { return "sloppy"; }
  uint16_t bits() const override { return 1u << 12; }
};

// The protocol matches of a rule (dir 0) or one of its port lists (dir 1 or
// 2, written as a 38-byte port area). Owns its members.
class CLumoFWProtocolSpecList : public ILumoFWObject {
 public:
  explicit CLumoFWProtocolSpecList(uint8_t dir);
  ~CLumoFWProtocolSpecList() override;
  CLumoFWProtocolSpecList(const CLumoFWProtocolSpecList&) = delete;
  CLumoFWProtocolSpecList& operator=(const CLumoFWProtocolSpecList&) = delete;

  unsigned getMsgSize() const override { return m_portList ? FW_PORT_AREA_SIZE : FW_CONN_AREA_SIZE; }
  int getType() const override { return kObjSpecList; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  bool toMessage2(void* buffer, unsigned length, unsigned* written);
  FWProtocolSpecType_t getSpecType() const { return FW_SPEC_NONE; }

  void addSpec(CLumoFWProtocolSpec* match);
  void deleteSpec(FWProtocolSpecType_t type);
  unsigned getSpecCount(FWProtocolSpecType_t type) const;
  // How many members have a type whose bit (1 << type) is set in `types`, in one pass.
  unsigned countSpecs(uint32_t types) const;
  bool mergeSpecList(CLumoFWProtocolSpecList& other);
  void setDir(uint8_t dir);
  uint8_t dir() const { return m_dir; }
  void setPortList(bool portList) { m_portList = portList; }
  bool portList() const { return m_portList; }
  size_t size() const { return m_specs.size(); }
  const CLumoFWProtocolSpec* at(size_t i) const { return m_specs[i]; }
  // Hands the members back to the caller, who owns them from then on.
  std::vector<CLumoFWProtocolSpec*> releaseSpecs();

 private:
  void remove(size_t i);
  uint8_t m_dir;
  std::vector<CLumoFWProtocolSpec*> m_specs;
  uint64_t m_kinds = 0;
  bool m_portList = false;
};

class CLumoFWProtocolSpecFactory {
 public:
  // Null when there is no element (short buffer or a zero header).
  static CLumoFWProtocolSpec* newFromMsgBuf(const void* buffer, unsigned length);
  static CLumoFWProtocolSpec* newL4PortSpecFromString(uint8_t dir, const char* text);
};

}  // namespace LumoFirewall
