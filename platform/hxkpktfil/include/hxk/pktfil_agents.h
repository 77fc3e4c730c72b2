// The packet-filter framework's end for agents in user space: a process
// connects (a gricom stream at $HXK_ROOT/gricom/2/PORT, or TCP), is greeted,
// registers under a name, and from then on hosts that agent's filters. Each
// filter the platform makes for a vNIC naming the agent is asked of the
// process; the vNIC's frames go to it, and what it injects back goes on
// from the filter's place in the direction its code byte names. A process
// that goes away takes its agent and filters with it; the vNICs stay,
// unfiltered.
//
// An agent may take its frames from a shared-memory ring device instead
// ("/dev/pktfilk_shm_N": data and control areas mapped with hxku_mmap, the
// ring connected to its registration by its ids, or on a device without
// that connect made its own by its token frame) and hand injected frames
// and its faulter token back on the ring's tx side.
//
// The filter ioctl device ("/dev/pktfilklib" unless set) is where an agent
// hands over its faulter token and tells which filters it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hxk/status.h"

namespace hxk {
class Host;
}

namespace hxk::pktfil {

// Code bytes of packets: the direction a delivered frame was going and an
// injected one is to take (hxk/pktfil.h's directions).
constexpr uint8_t kCodeToVnic = 1;
constexpr uint8_t kCodeToSwitch = 2;

// What of a filter's parameters reaches its agent: the first
// kFilterParamsMax, a name or value longer than kFilterParamLengthMax
// characters as an empty one.
constexpr uint32_t kFilterParamsMax = 16;
constexpr uint32_t kFilterParamLengthMax = 255;

struct AgentServerConfig {
  uint32_t gricomPort = 2222;  // 0: no gricom endpoint
  std::string tcpAddress;      // empty: no TCP endpoint
  uint16_t tcpPort = 0;        // 0: a free one (see tcpPort())
  uint32_t filterSlots = 64;   // a power of two
  uint32_t maxMessage = 65536;
  uint32_t capabilities = 0;
  // How long the platform waits for an agent's answer to a request.
  uint32_t replyTimeoutMs = 10000;
  // The framework's own echo to each registered agent: one every
  // echoIntervalMs (0: none), its reply awaited echoReplyMs; an agent that
  // leaves echoMisses in a row unanswered is taken down.
  uint32_t echoIntervalMs = 5000;
  uint32_t echoReplyMs = 500;
  uint32_t echoMisses = 3;
  std::string klibDevice = "pktfilklib";  // empty: no device
  // Ring devices "/dev/pktfilk_shm_0" and up.
  uint32_t shmDevices = 1;
  // How they are laid out and bound to an agent. kDirect: 8-byte
  // descriptors, the ring connected to the registration by its ids.
  // kTokenBound: 8-byte descriptors, no connect: the agent's token frame on
  // the tx ring makes the ring its own. kFourByte: the fixed layout of
  // 500-entry rings, pages taken one at a time, bound by the token frame too.
  enum class ShmFormat { kDirect, kTokenBound, kFourByte };
  ShmFormat shmFormat = ShmFormat::kDirect;
  // At most this many agents connected at once; one more is closed.
  unsigned maxAgents = 16;
};

// One filter an agent holds.
struct AgentFilter {
  std::string agent;
  uint32_t id;
  uint32_t port;  // hxk_PortID
  bool registered;  // told on the filter ioctl device
};

struct AgentCounters {
  uint64_t delivered = 0;        // frames sent to agents
  uint64_t injected = 0;         // frames agents sent back on
  uint64_t dropped = 0;          // frames an agent could not take, or sent back wrong
  uint64_t refusedMessages = 0;  // malformed or out-of-place messages
};

class AgentServer {
 public:
  // Listens on the configured endpoints of `host`; null with the reason in
  // *error when one cannot be made. Runs until destroyed.
  static std::unique_ptr<AgentServer> Start(hxk::Host& host, const AgentServerConfig& config,
                                            std::string* error);
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  uint16_t tcpPort() const;
  std::string gricomPath() const;

  // Agents registered now (their filters can be made), by name; their filters.
  std::vector<std::string> agents() const;
  std::vector<AgentFilter> filters() const;
  AgentCounters counters() const;

  // A filter ioctl to the agent's filter (filter id 0: to the agent itself);
  // the agent's reply data in *reply. HXK_NOT_FOUND for no such agent or
  // filter, HXK_TIMEOUT without a reply in time.
  HXK_ReturnStatus Ioctl(const std::string& agent, uint32_t filterId, const std::vector<uint8_t>& data,
                         std::vector<uint8_t>* reply);
  // A filter's saved state, and a restore of one (the agent's status; the
  // framework's timeouts as above).
  HXK_ReturnStatus RetrieveState(const std::string& agent, uint32_t filterId, std::vector<uint8_t>* state);
  HXK_ReturnStatus RestoreState(const std::string& agent, uint32_t filterId, const std::vector<uint8_t>& state);
  // Tells the agent its registration lacks a faulter token.
  HXK_ReturnStatus AskForToken(const std::string& agent);
  // Whether the agent handed over its token on the filter ioctl device.
  bool HasToken(const std::string& agent) const;

  struct Impl;

 private:
  explicit AgentServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hxk::pktfil
