// An agent connection's bytes made into messages, and what the framework
// accepts of each: framing by the header's length, the TLVs each type must
// carry, and the packet header of an injected frame.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mgmt/pktfil/msg_codec.h"

namespace hxk::pktfil {

struct MsgFree {
  void operator()(PktfilMsg* m) const { PktfilFreeMsg(m); }
};
using Msg = std::unique_ptr<PktfilMsg, MsgFree>;

class MsgReader {
 public:
  // Messages longer than `maxMessage` break the stream.
  explicit MsgReader(uint32_t maxMessage) : max_(maxMessage) {}

  void Feed(std::span<const uint8_t> bytes);
  enum class Next { kNone, kMessage, kBroken };
  // The next whole message; kBroken once a header gives a length below the
  // header's or above the largest (nothing after it can be framed).
  Next Take(Msg* out);

 private:
  uint32_t max_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
  bool broken_ = false;
};

// What an agent's message asks of the framework.
enum class Inbound {
  kRegister,
  kUnregister,
  kCreateReply,
  kIoctlRequest,
  kIoctlReply,
  kInject,
  kRestoreReply,
  kRetrieveReply,
  kEchoRequest,
  kEchoReply,
  kRefused,  // malformed, lacking a TLV its type needs, or no agent's type
};
Inbound Classify(PktfilMsg* m);

// A registration request's facts once they hold: protocol 4, API version up
// to 7, a variant of 3 or 4 and a name of 1 to 255 characters.
struct Registration {
  std::string name;
  uint32_t variant;
  uint32_t apiVersion;
  bool shmDirect;  // flags bit 0
  bool deviceOpen;
};
bool ParseRegistration(const PktfilMsg* m, Registration* out);

// An injected frame: its header's lengths agree with the message's, the
// metadata within its limit.
struct Injected {
  uint32_t filterId;
  uint8_t code;
  uint8_t offload;
  uint16_t mss;
  std::span<const uint8_t> metadata;
  std::span<const uint8_t> frame;
};
bool ParseInjected(const PktfilMsg* m, Injected* out);

// A TLV's u16 or u32 value; 0 when absent.
uint16_t MsgId(const PktfilMsg* m);
uint32_t FilterId(const PktfilMsg* m);
uint32_t StatusOf(const PktfilMsg* m);

}  // namespace hxk::pktfil
