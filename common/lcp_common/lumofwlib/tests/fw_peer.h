// The firewall module's side of the caller-function channel, in the test's
// process: it answers each command of a message in place with the next
// scripted status (0 once the script is out) and whatever the test's reply
// hook writes into the body, and keeps a copy of every message as sent.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "lumofw/lib_handle.h"

namespace LumoFirewall::testing {

class FwPeer {
 public:
  struct Command {
    uint16_t number;
    std::vector<uint8_t> body;  // as sent
  };
  using ReplyHook = std::function<void(uint16_t command, uint8_t* body, uint32_t length)>;

  FwPeer() {
    static const FWLibGenericIO_ kOps = {Init, Exit, Request, nullptr};
    unsigned word = 0;
    const char* parameters[] = {"FWIOGenericIO", reinterpret_cast<const char*>(&kOps), "FWIOGenericIOInitArg",
                                reinterpret_cast<const char*>(this)};
    EXPECT_EQ(FW_Initialize(0x10000, &word, FW_IO_GENERIC, 4, parameters, &handle), 0u);
  }
  ~FwPeer() { FW_Exit(handle); }
  FwPeer(const FwPeer&) = delete;
  FwPeer& operator=(const FwPeer&) = delete;

  // Every command of every message, in the order they came.
  std::vector<Command> commands() const {
    std::vector<Command> all;
    for (const auto& m : messages) all.insert(all.end(), m.begin(), m.end());
    return all;
  }

  fwlibhandle_* handle = nullptr;
  std::deque<uint32_t> script;
  ReplyHook reply;
  std::vector<unsigned> lengths;
  std::vector<std::vector<Command>> messages;

 private:
  static int Init(void* arg, void** context) {
    *context = arg;
    return 0;
  }
  static void Exit(void*) {}
  static FWStatus_t Request(void* context, void* message, unsigned length, void*) {
    auto* self = static_cast<FwPeer*>(context);
    auto* bytes = static_cast<uint8_t*>(message);
    lumo_msg_hdr_ h;
    std::memcpy(&h, bytes, sizeof h);
    uint32_t status = 0;
    if (!self->script.empty()) {
      status = self->script.front();
      self->script.pop_front();
    }
    std::vector<Command> sent;
    size_t at = LUMO_MSG_HDR_SIZE;
    for (unsigned i = 0; i < h.count && at + LUMO_CMD_HDR_SIZE <= length; ++i) {
      lumo_cmd_hdr_ c;
      std::memcpy(&c, bytes + at, sizeof c);
      uint8_t* body = bytes + at + LUMO_CMD_HDR_SIZE;
      const size_t room = length - at - LUMO_CMD_HDR_SIZE;
      const uint32_t bodyLength = c.bodyLength <= room ? c.bodyLength : uint32_t(room);
      sent.push_back({c.command, std::vector<uint8_t>(body, body + bodyLength)});
      if (self->reply) self->reply(c.command, body, bodyLength);
      c.status = status;
      std::memcpy(bytes + at, &c, sizeof c);
      at += LUMO_CMD_HDR_SIZE + size_t(bodyLength);
    }
    self->lengths.push_back(length);
    self->messages.push_back(std::move(sent));
    return 0;
  }
};

}  // namespace LumoFirewall::testing
