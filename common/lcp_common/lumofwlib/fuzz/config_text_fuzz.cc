// Configuration texts through the loader: every command list it hands back
// is printed and freed, every refusal frees what was built.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lumofw/command.h"
#include "lumofw/config_api.h"

using namespace LumoFirewall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The loader reads up to the NUL: a copy ends the text where the input does.
  const std::string text(reinterpret_cast<const char*>(data), size);
  fwlibhandle_* handle = nullptr;
  void* config = nullptr;
  if (FW_LoadConfigString(text.c_str(), &handle, &config) == FW_STATUS_OK && config) {
    auto* list = static_cast<CLumoFWCmdList*>(config);
    for (size_t i = 0; i < list->size(); ++i) (void)list->at(i)->toString();
    FW_FreeConfigFile(config);
  }
  return 0;
}
