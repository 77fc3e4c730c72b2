// The framework's end of one device's stream, for the library's tests: a
// TCP listener on loopback that greets the library, answers its
// registration and then speaks whatever the test says, in the messages of
// pktfil/pktfil_msg.h built and read with the library's own codec.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mgmt/pktfil/msg_codec.h"
#include "pktfil/pktfil.h"

namespace pktfil::testing {

struct Tlv {
  uint32_t type;
  std::string value;
};

// The bytes of a TLV message.
std::string MsgBytes(uint32_t type, const std::vector<Tlv>& tlvs);
template <class T>
std::string Raw(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
// A received message with its value pointers set; null when it does not parse.
using Msg = std::unique_ptr<PktfilMsg, void (*)(PktfilMsg*)>;
Msg Parse(const std::string& bytes);
template <class T>
T ValueOf(const PktfilMsg* m, uint32_t tlv) {
  T v{};
  if (const uint8_t* p = Value(m, tlv)) std::memcpy(&v, p, sizeof v);
  return v;
}
std::string DataOf(const PktfilMsg* m);

struct RegisterAnswer {
  uint32_t maxMessage = 65536;
  uint32_t filterSlots = 8;
  uint64_t registrationId = 0x1122334455667788ull;
  uint64_t tokenWord = 0x99aabbccddeeff00ull;
  uint32_t capabilities = 0x5a;
  uint32_t status = 0;
  uint32_t firstType = PKTFIL_K2G_HELLO;  // what the greeting is
  bool hangUp = false;                     // closes at once instead
  int64_t gricomId = -1;                   // with PKFT_REGISTER_REPLY_GRICOM when not negative
};

// Drives a device from a select loop as an agent would, until `done` holds
// or `timeout` passed; false on time-out.
bool Pump(PktfilDevice* d, const std::function<bool()>& done,
          std::chrono::milliseconds timeout = std::chrono::seconds(5));

class FrameworkPeer {
 public:
  FrameworkPeer();
  ~FrameworkPeer();
  uint16_t port() const { return port_; }

  // In a thread of its own: accepts the library, greets it, reads its
  // request into request() and answers as told. Join with Registered().
  void ServeRegistration(const RegisterAnswer& answer);
  // The registration request as it arrived; empty when none came.
  const std::string& Registered();

  void Send(const std::string& bytes);
  // One whole message from the library; nothing after `timeout`.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next message of `type`, skipping others (echo requests mostly).
  std::optional<std::string> RecvType(uint32_t type, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void CloseConnection();
  int connection() const { return conn_; }

 private:
  bool ReadAll(void* to, size_t n, std::chrono::milliseconds timeout);

  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  std::thread registration_;
  std::string request_;
};

// The agent's side: callbacks that record what the library asked of them.
struct AgentLog {
  std::vector<std::string> events;  // "create 5", "destroy 5", "ioctl 5 #7 abc", ...
  std::vector<Pktfil_Pkt*> packets;  // delivered, owned by the test
  Pktfil_Status createStatus = PKTFIL_OK;
  uint32_t stateLength = 0;
  std::string state;  // what the save callback writes
  bool saveGotNull = false;
};
AgentLog& Agent();
const Pktfil_Callbacks* AgentCallbacks();
std::string Joined(const std::vector<std::string>& v);

// Environment variables set for a test's life.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The library's variables, cleared, and those given set.
std::unique_ptr<ScopedEnv> LibraryEnv(std::vector<std::pair<std::string, std::string>> vars);

}  // namespace pktfil::testing
