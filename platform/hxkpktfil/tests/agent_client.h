// A small agent for the tests: connects to the framework over a real
// socket, speaks the library's messages through its codec, answers filter
// creation as told and keeps every other message for the test to read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hxkpktfil/intake.h"

namespace hxk::pktfil::testing {

// A message as bytes, with its values at hand.
struct Received {
  std::vector<uint8_t> bytes;
  uint32_t type() const;
  std::vector<uint8_t> Value(uint32_t tlv, bool* present = nullptr) const;
  template <typename T>
  T Get(uint32_t tlv) const {
    T v{};
    auto b = Value(tlv);
    std::memcpy(&v, b.data(), std::min(sizeof v, b.size()));
    return v;
  }
};

// A message of `type` with TLVs {type, value} in order.
std::vector<uint8_t> Build(uint32_t type, const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& tlvs);
template <typename T>
std::vector<uint8_t> Bytes(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
std::vector<uint8_t> RegisterRequest(const std::string& name, uint16_t msgId, bool shmDirect = false,
                                     uint32_t protocol = PKTFIL_PROTOCOL_VERSION);
// A packet message carrying `frame`.
std::vector<uint8_t> PacketMsg(uint32_t type, uint32_t filterId, uint8_t code, const std::vector<uint8_t>& frame);

class AgentClient {
 public:
  // Over the gricom family (through libhxkuser) to `port`, or over TCP to
  // loopback `tcpPort` when that is given. Check connected().
  explicit AgentClient(uint32_t gricomPort, uint16_t tcpPort = 0);
  ~AgentClient();

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::vector<uint8_t>& bytes);
  // The next message of `type` (0: any) within the time; false otherwise.
  bool Next(uint32_t type, Received* out, int timeoutMs = 5000);
  // Whether the framework ended the stream.
  bool Closed(int timeoutMs = 5000);

  // Reads HELLO, registers, and gives the reply.
  bool Register(const std::string& name, Received* reply, bool shmDirect = false);

  // Status for filter creation requests; they are answered at once.
  void AnswerCreates(uint32_t status) { createStatus_ = status; }
  // The framework's echo requests are answered (and kept) unless turned off.
  void AnswerEchoes(bool on) { answerEchoes_ = on; }

 private:
  void ReadLoop();

  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Received> queue_;
  bool eof_ = false;
  uint32_t createStatus_ = PKTFIL_OK;
  std::atomic<bool> answerEchoes_{true};
};

}  // namespace hxk::pktfil::testing
