// Queries of a filter's application gateways: the gateways bound to its
// ports and the ports they expect connections on.  Each list is read in two
// steps, a count query (record size and count) and a fetch into room for
// that many records.
//
// Head of request and reply (8): 0 u32 size: bytes of record room behind
//   it (0 in a count query; the reply: one record's size) | 4 u32 count:
//   records the caller has room for (the reply: records returned).
// Gateway record (6): 0 kind | 1 family (2 IPv4) | 2 u16 port, network
//   order | 4 direction (1 in) | 5 transport (1 UDP, 2 TCP, else both).
// Expected-port record (40): 0 zero[16] | 16 u16 destination port | 18 u16
//   port, network order | 20 bits 2-7 family, 1 active, 0 the module's |
//   21 IP protocol | 22 direction | 23 kind | 24 u32 references | 28 u32 the
//   module's | 32 u64 control flow id, network order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumofw/command.h"
#include "lumofw/log.h"

namespace LumoFirewall {

enum : int { kCmdGetAlgs = 47, kCmdGetAlgPorts = 48 };
enum : unsigned { FW_ALG_HEAD = 8 };

struct FWAlg_ {
  uint8_t kind;
  uint8_t af;
  uint16_t port;
  uint8_t dir;
  uint8_t proto;
} LUMOFW_PACKED;

struct FWAlgPort_ {
  uint8_t zero[16];
  uint16_t dport;
  uint16_t port;
  uint8_t bits;
  uint8_t proto;
  uint8_t dir;
  uint8_t kind;
  uint32_t refs;
  uint32_t value;
  uint64_t flowId;
} LUMOFW_PACKED;

static_assert(sizeof(FWAlg_) == 6 && sizeof(FWAlgPort_) == 40 && offsetof(FWAlgPort_, flowId) == 32);

// The kind's name: "FTP", "ORACLE", "SUNRPC", "DCERPC", "TFTP", else "??".
const char* AlgKindName(unsigned kind);

// A count query (room 0) or a fetch of `count` records in `size` bytes.
class CLumoFWAlgQuery : public CLumoFWFixedCmd {
 public:
  void checkCmdReply(const void* reply, unsigned length) override;

 protected:
  CLumoFWAlgQuery(marrow_port_* port, int command, unsigned size, unsigned count, const char* what, const char* label)
      : CLumoFWFixedCmd(port, command, FW_ALG_HEAD + size), m_room(size), m_count(count), m_what(what),
        m_label(label) {}
  std::string describe() const { return std::string("describe ") + m_what + portText("of"); }

 private:
  void fill(uint8_t* body) const override;
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned reserved) override;
  unsigned m_room, m_count;
  const char* m_what;
  const char* m_label;
};

class CLumoFWCmdGetAlgCount : public CLumoFWAlgQuery {
 public:
  explicit CLumoFWCmdGetAlgCount(marrow_port_* port)
      : CLumoFWAlgQuery(port, kCmdGetAlgs, 0, 0, "alg count", "alg count") {}
  std::string toString() const override { return describe(); }
};

class CLumoFWCmdGetAlgs : public CLumoFWAlgQuery {
 public:
  CLumoFWCmdGetAlgs(marrow_port_* port, unsigned size, unsigned count)
      : CLumoFWAlgQuery(port, kCmdGetAlgs, size, count, "algs", "alg count") {}
  std::string toString() const override { return describe(); }
};

class CLumoFWCmdGetAlgPortCount : public CLumoFWAlgQuery {
 public:
  explicit CLumoFWCmdGetAlgPortCount(marrow_port_* port)
      : CLumoFWAlgQuery(port, kCmdGetAlgPorts, 0, 0, "alg port count", "alg port count") {}
  std::string toString() const override { return describe(); }
};

class CLumoFWCmdGetAlgPorts : public CLumoFWAlgQuery {
 public:
  CLumoFWCmdGetAlgPorts(marrow_port_* port, unsigned size, unsigned count)
      : CLumoFWAlgQuery(port, kCmdGetAlgPorts, size, count, "alg ports", "alg port count") {}
  std::string toString() const override { return describe(); }
};

}  // namespace LumoFirewall
