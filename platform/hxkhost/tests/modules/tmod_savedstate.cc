// Test module: a packet-filter agent on every VM's vNIC whose filters keep
// a few bytes of saved state: a new filter's are this host's State and the
// filter's name, a restored filter's what it was handed. It logs what it
// restores and refuses state holding its Refuse text.
#include <cstring>
#include <string>

#include "hxk/hxk.h"
#include "hxk/pktfil.h"
#include "hxk/pktfil_table.h"

HXK_MODULE_INFO("Version 1.0.0 test", "release", "test-only", "test.savedstate#1", HXK_API_NAMESPACE);
HXK_PARAM(State, charp, "", "What a new filter saves before its name");
HXK_PARAM(Refuse, charp, "", "A restore of state holding this fails; empty: none fails");

namespace {

constexpr char kAgent[] = "tmod-state";
hxk_PktfilFastPathHandle gAgent = nullptr;

// One per filter: Create allocates it and hands it out through data, the other callbacks get it
// back as their first argument, and Destroy frees it.
struct Filter {
  std::string name;
  std::string state;
};

// With State=alpha a new filter called F starts with "alpha:F". When a restore is expected the
// state stays empty, so anything found in it later came from Restore.
HXK_ReturnStatus Create(void*, hxk_PktfilHandle h, void** data, int restoreExpected) {
  char name[HXK_PKTFIL_NAME_LEN] = "";
  hxk_PktfilGetName(h, name, sizeof name);
  auto* f = new Filter{name, restoreExpected ? std::string() : std::string(State) + ":" + name};
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "tmod_savedstate made %s restoreExpected=%d", name, restoreExpected);
  *data = f;
  return HXK_OK;
}

HXK_ReturnStatus Destroy(void* data) {
  delete static_cast<Filter*>(data);
  return HXK_OK;
}

HXK_ReturnStatus Len(void* data, uint32_t* len) {
  if (len == nullptr) return HXK_BAD_PARAM;
  *len = uint32_t(static_cast<Filter*>(data)->state.size());
  return HXK_OK;
}

// len holds the buffer's size on entry and the bytes written on return. A buffer that is too small
// fails before anything is copied, so no partial state gets out.
HXK_ReturnStatus Save(void* data, void* buf, uint32_t* len) {
  const std::string& s = static_cast<Filter*>(data)->state;
  if (buf == nullptr || len == nullptr || *len < s.size()) return HXK_FAILURE;
  std::memcpy(buf, s.data(), s.size());
  *len = uint32_t(s.size());
  return HXK_OK;
}

HXK_ReturnStatus Restore(void* data, const void* buf, uint32_t len) {
  auto* f = static_cast<Filter*>(data);
  const std::string s(static_cast<const char*>(buf), len);
  // An empty Refuse has to be tested first, since searching for an empty string always succeeds
  // and would refuse everything. The refusal comes before the assignment, so the filter keeps its
  // earlier state.
  if (*Refuse && s.find(Refuse) != std::string::npos) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "tmod_savedstate refused [%s] on %s", s.c_str(), f->name.c_str());
    return HXK_FAILURE;
  }
  f->state = s;
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "tmod_savedstate restored [%s] on %s", s.c_str(), f->name.c_str());
  return HXK_OK;
}

}  // namespace

// The default include goes in before the agent registers, so it is in place once filters can be
// made. A failure of either step makes the load fail.
extern "C" int init_module(void) {
  hxk::net::PktfilDefaultIncludeEntry every{hxk::net::kPktfilDefaultIncludeKind, 12, 0, 0, 0};
  if (hxk::net::PktfilReplaceDefaultInclude(kAgent, reinterpret_cast<const uint8_t*>(&every), sizeof every) !=
      HXK_OK)
    return -1;
  hxk_PktfilFastPathOps ops{};
  ops.createFilter = Create;
  ops.destroyFilter = Destroy;
  ops.getSavedStateLen = Len;
  ops.saveState = Save;
  ops.restoreState = Restore;
  return hxk_PktfilRegisterFastPath(kAgent, 1, 1, hxk_ModuleCurrentID(), &ops, nullptr, &gAgent) == HXK_OK ? 0 : -1;
}

// Undoes init_module in reverse: the agent goes first, then its include entry.
extern "C" void cleanup_module(void) {
  hxk_PktfilUnregisterFastPath(gAgent);
  hxk::net::PktfilReplaceDefaultInclude(kAgent, nullptr, 0);
}
