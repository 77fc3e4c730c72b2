// One device command run as the dispatcher runs it: its number's checks,
// then its handler, with a response buffer of outLen bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gnr_dev.h"

namespace gnrbtest {

struct DevReply {
  HXK_ReturnStatus status;
  std::vector<uint8_t> out;
  uint32_t produced;
  std::string text;
};

inline DevReply Command(uint32_t cmd, std::vector<uint8_t> in, uint32_t outLen = GNR_ERROR_TEXT_LEN) {
  DevReply r{HXK_OK, std::vector<uint8_t>(outLen), 0, {}};
  GnrDevCall c{};
  c.in = in.data();
  c.inLen = static_cast<uint32_t>(in.size());
  c.out = outLen ? r.out.data() : nullptr;
  c.outLen = outLen;
  const GnrDevCommand* command = GnrDevCommandOf(cmd);
  EXPECT_NE(command, nullptr);
  if (command == nullptr) return r;
  r.status = GnrDevCheck(*command, c);
  if (r.status == HXK_OK) r.status = command->handler != nullptr ? command->handler(&c) : HXK_ReturnStatus{HXK_NOT_SUPPORTED};
  r.produced = c.produced;
  r.text.assign(c.errText, c.errTextLen);
  return r;
}

}  // namespace gnrbtest
