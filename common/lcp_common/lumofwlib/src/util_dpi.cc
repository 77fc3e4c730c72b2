// The flow-DPI table of the tool's flow listings, and the SSL name helpers,
// which this library leaves without tables.
#include <cstring>
#include <map>
#include <string>

#include "lumofw/flow_exclusion.h"

namespace {

std::map<uint64_t, std::string>& Table() {
  static auto* table = new std::map<uint64_t, std::string>;
  return *table;
}

}  // namespace

bool getDPIString(bool, std::string, std::string&, std::map<int, int>&, std::map<int, std::string>&) { return true; }

void populateFlows(const FWFlowDpiRecord* records, uint32_t count) {
  if (!records) return;
  for (uint32_t i = 0; i < count; ++i) {
    // A text that fills its field has no NUL: it ends with the field.
    std::string text(records[i].text, strnlen(records[i].text, sizeof records[i].text));
    std::string out;
    std::map<int, int> ids;
    std::map<int, std::string> names;
    getDPIString(true, text, out, ids, names);
    Table()[records[i].flowId] = out;
  }
}

const char* DpiString(uint64_t flowId) {
  auto it = Table().find(flowId);
  return it == Table().end() ? "" : it->second.c_str();
}

void init_ssl_attribute_maps() {}
void init_ssl_version_map() {}
void init_ssl_cipher_spec_map() {}
std::string get_ssl_version(int) { return "unknown ssl version"; }
std::string get_ssl_cipher_name(int) { return "unknown cipher spec"; }
