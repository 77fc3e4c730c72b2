// Configuration texts through the loaders' parse: every command list and
// channel statement it hands back is printed and freed, every refusal frees
// what was built. The channel is not opened: a text may name any file or
// address, and the fuzzer writes to none.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config_parse.h"
#include "lumofw/command.h"
#include "lumofw/debug_cmds.h"

using namespace LumoFirewall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The loader reads up to the NUL: a copy ends the text where the input does.
  const std::string text(reinterpret_cast<const char*>(data), size);
  ConfigParseResult got = ParseConfig(text.c_str(), nullptr, "<fuzz>");
  std::unique_ptr<CLumoFWCmdList> list(got.list);
  std::unique_ptr<CLumoFWCmdConfig> channel(got.config);
  if (list)
    for (size_t i = 0; i < list->size(); ++i) (void)list->at(i)->toString();
  if (channel) (void)channel->toString();
  return 0;
}
