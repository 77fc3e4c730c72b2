// Whole messages as the firewall module receives them, against hex files
// kept in golden/ ('#' lines are comments), which the module's side reads too.
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/hex.h"
#include "lumofw/command.h"
#include "lumofw/io_channel.h"

namespace LumoFirewall::testing {

// The filter port of agent "agent-1" the golden messages are sent for.
inline marrow_port_ FilterPort(const char* identifier) {
  marrow_port_ port{};
  std::strncpy(port.identifier, identifier, sizeof port.identifier - 1);
  std::strcpy(port.agent, "agent-1");
  marrow_port_set(&port, MARROW_PORT_FILTER, 0);
  return port;
}

// The whole message a command list sends, against a file kept in the tree.
inline std::string MessageHex(CLumoFWCmdList& list, marrow_port_* port) {
  std::vector<uint8_t> memory(64 * 1024);
  unsigned capacity = unsigned(memory.size());
  unsigned word = 0;
  fwlibhandle_* h = nullptr;
  const char* parameters[] = {"FWIOMemory", reinterpret_cast<const char*>(memory.data()), "FWIOLength",
                              reinterpret_cast<const char*>(&capacity)};
  EXPECT_EQ(FW_Initialize(0x10000, &word, FW_IO_MEMORY, 4, parameters, &h), 0u);
  EXPECT_EQ(list.evalBatchCmd(h, port, nullptr), 0u);
  FW_Exit(h);
  lumo_msg_hdr_ header;
  std::memcpy(&header, memory.data() + sizeof(marrow_port_), sizeof header);
  return ozn::testing::ToHex(memory.data(), sizeof(marrow_port_) + LUMO_MSG_HDR_SIZE + header.bodyLength);
}

inline std::string Golden(const char* name) {
  std::ifstream in(std::string(LUMOFW_GOLDEN_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::string text((std::istreambuf_iterator<char>(in)), {}), hex;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') hex += line;
  }
  return hex;
}

}  // namespace LumoFirewall::testing
