// The MTU of a switch: its portset's and its physical uplinks' in the kernel,
// set through the system-information shell, and recorded in the store.
#include <cstdio>
#include <string>
#include <vector>

#include "switchmgmt/hxk_helpers.h"
#include "sysprobe_run.h"
#include "vsmarrow_store.h"

using namespace switchmgmt;

namespace {

constexpr uint32_t kMtuMin = 1280;
constexpr uint32_t kMtuMax = 9000;
constexpr size_t kMtuOutputMax = 128;
constexpr size_t kUplinksMax = 32;
constexpr size_t kUplinkEntryMax = 31;
constexpr char kVswitchMtu[] = "com.talvor.vswitch.mtu";
constexpr char kEtherswitchMtu[] = "com.talvor.etherswitch.mtu";

bool SetNode(const std::string& node, uint32_t mtu) {
  return ProbeOk({"sysprobe", {"-e", "set", node, std::to_string(mtu)}, false, 0, false});
}

HXK_ReturnStatus ReadMtu(const std::string& portset, uint32_t* mtu) {
  std::string out;
  int exitStatus = -1;
  if (!RunProbe({"/bin/sysprobe", {"-e", "get", PortsetNode(portset, "mtu")}, true, kMtuOutputMax, false}, &out,
                &exitStatus)) {
    return HXK_FAILURE;
  }
  // The last piece that reads as a number is the value.
  bool found = false;
  size_t at = 0;
  while (at <= out.size()) {
    size_t end = out.find_first_of(":\r\n", at);
    if (end == std::string::npos) end = out.size();
    int value = 0;
    if (std::sscanf(out.substr(at, end - at).c_str(), "%d", &value) == 1) {
      *mtu = static_cast<uint32_t>(value);
      found = true;
    }
    at = end + 1;
  }
  return found ? HXK_OK : HXK_FAILURE;
}

// The listing's entries as printed, checked before any is used: the name in
// one (without the trailing slash a listing may give) becomes a node.
HXK_ReturnStatus ListUplinks(const std::string& portset, std::vector<std::string>* entries) {
  std::string out;
  int exitStatus = -1;
  if (!RunProbe({"sysprobe", {"-e", "ls", PortsetNode(portset, "uplinks")}, true, 0, false}, &out, &exitStatus))
    return HXK_FAILURE;
  size_t at = 0;
  while (at < out.size() && entries->size() < kUplinksMax) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string entry = out.substr(at, std::min(end - at, kUplinkEntryMax));
    while (!entry.empty() && (entry.back() == '\r' || entry.back() == '\n')) entry.pop_back();
    at = end + 1;
    if (entry.empty()) continue;
    std::string name = entry.back() == '/' ? entry.substr(0, entry.size() - 1) : entry;
    if (!SafeNodeName(name)) return HXK_FAILURE;
    entries->push_back(entry);
  }
  return HXK_OK;
}

// Last changed first; an undo's own failure is not reported.
void UndoUplinks(const std::vector<std::string>& changed, uint32_t mtu) {
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) SetNode("/net/pNics/" + *it + "/mtu", mtu);
}

}  // namespace

extern "C" {

HXK_ReturnStatus VSMARROW_GetMTU(const char* alias, uint32_t* mtu) {
  if (mtu == nullptr) return HXK_BAD_PARAM;
  std::string portset;
  HXK_ReturnStatus st = NodePortsetOf(alias, &portset);
  return st == HXK_OK ? ReadMtu(portset, mtu) : st;
}

HXK_ReturnStatus VSMARROW_SetMTU(const char* alias, uint32_t mtu) {
  if (mtu < kMtuMin || mtu > kMtuMax) return HXK_BAD_PARAM;
  SwitchId sw;
  std::string portset;
  HXK_ReturnStatus st = Resolve(alias, &sw);
  if (st == HXK_OK) st = NodePortsetOf(alias, &portset);
  uint32_t previous = 0;
  if (st == HXK_OK) st = ReadMtu(portset, &previous);
  std::vector<std::string> uplinks;
  if (st == HXK_OK) st = ListUplinks(portset, &uplinks);
  if (st != HXK_OK) return st;
  std::vector<std::string> changed;
  for (const std::string& entry : uplinks) {
    if (!SetNode("/net/pNics/" + entry + "mtu", mtu)) {
      UndoUplinks(changed, previous);
      return HXK_FAILURE;
    }
    changed.push_back(entry);
  }
  const std::string portsetMtu = PortsetNode(portset, "mtu");
  if (!SetNode(portsetMtu, mtu)) {
    UndoUplinks(changed, previous);
    return HXK_FAILURE;
  }
  st = Write(Level::kGlobal, sw, nullptr, kVswitchMtu, &mtu, sizeof mtu, CONFIG_PROP_TYPE);
  if (st != HXK_OK) {
    SetNode(portsetMtu, previous);
    UndoUplinks(changed, previous);
    return st;
  }
  Write(Level::kGlobal, sw, nullptr, kEtherswitchMtu, &mtu, sizeof mtu, CONFIG_PROP_TYPE);
  return HXK_OK;
}

}  // extern "C"
