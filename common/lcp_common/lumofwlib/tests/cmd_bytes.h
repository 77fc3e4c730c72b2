// Bodies and replies of single commands in the library's unit tests: a
// command's body as it writes it, fields put into a reply, and the text the
// printing hook was handed.
#pragma once

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumofw/command.h"
#include "lumofw/fw_records.h"
#include "lumofw/lumofw.h"

namespace LumoFirewall::testing {

// The body a command writes into exactly its size (0xCC where it writes nothing).
inline std::vector<uint8_t> Body(CLumoFWCmd& cmd) {
  std::vector<uint8_t> b(cmd.getMsgSize(), 0xCC);
  unsigned written = 0;
  EXPECT_TRUE(cmd.writeCmdBody(b.data(), unsigned(b.size()), &written, 0));
  EXPECT_EQ(written, b.size());
  return b;
}

template <class T>
void Put(uint8_t* at, T v) {
  std::memcpy(at, &v, sizeof v);
}

// An IPv4 connection tuple as the module reads it: ports in network order,
// the direction (1 in, 2 out) in the flag word.
inline FWConnection_ Tuple4(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t protocol,
                            unsigned direction) {
  FWConnection_ c{};
  inet_pton(AF_INET, src, c.src);
  inet_pton(AF_INET, dst, c.dst);
  c.srcPort = htons(sport);
  c.dstPort = htons(dport);
  c.flags = uint16_t(direction << FW_CONN_DIR_SHIFT);
  c.protocol = protocol;
  return c;
}

// What the printing hook was handed while this lives, formatted.
struct Printed {
  Printed() { FW_SetLibPrettyPrinting(Hook, this); }
  ~Printed() { FW_SetLibPrettyPrinting(nullptr, nullptr); }
  Printed(const Printed&) = delete;
  Printed& operator=(const Printed&) = delete;
  static void Hook(void* context, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    static_cast<Printed*>(context)->text += line;
  }
  std::string text;
};

}  // namespace LumoFirewall::testing
