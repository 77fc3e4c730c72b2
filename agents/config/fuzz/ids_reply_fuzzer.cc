// What the IDS engine answers, of any content, through the client's reply
// readers, and the store's signature list and profile references through
// the profile store's: none may crash, and a tenant list read whole names
// only tenants with non-zero ids.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agents/config/ids/ids_engine_reply.h"
#include "agents/config/ids/ids_signatures.h"
#include "agents/config/runtime/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace CfgAgent;
  cfgAgentLogConsoleOutput = false;
  cfgAgentIdsLogLevel = LEVEL_OFF;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Gathered as the client gathers it: a growing prefix.
  for (size_t cut = 0; cut <= text.size(); cut += 97) ResponseComplete(text.substr(0, cut));
  ParseResponse(text);
  TenantTable tenants;
  if (ParseTenantList(text, tenants)) {
    for (const auto& [name, vlan] : tenants) {
      if (vlan == 0) std::abort();
    }
  }
  ProfileNameOfFile(text);
  SignatureMap signatures;
  if (ParseSignatureList(text, signatures)) {
    for (const auto& [key, rule] : signatures) {
      if (key.first == 0 || key.second == 0) std::abort();
    }
  }
  DecodeBase64(text);
  ParseSignatureRefs(text);
  return 0;
}
