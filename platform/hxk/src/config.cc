// Host advanced options.
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/hxk/options_version.h"
#include "platform/hxk/src/internal.h"

namespace hxk {

// Keeps a host's advanced options, a map from "group/name" to text, readable through opened
// handles. Opening checks that the option exists and stores only the host and the key, so each get
// looks the value up again and sees later changes. The map is used under the host's optionMu. A
// set also raises a version number shared by all hosts, so a reader can keep a value until the
// number moves.
struct ConfigParam {
  static constexpr uint32_t kMagic = 0x43464750;
  uint32_t magic = kMagic;
  Host::Impl* host;
  std::string key;
};

namespace {
std::atomic<uint64_t> gOptionsVersion{1};
}  // namespace

void OptionsChanged() { gOptionsVersion.fetch_add(1, std::memory_order_release); }
uint64_t OptionsVersion() { return gOptionsVersion.load(std::memory_order_acquire); }

void Host::setOption(const std::string& group, const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lk(impl_->optionMu);
  impl_->config.options[group + "/" + name] = value;
  // Raised after the new value is in the map: a reader that loads the number first and the value
  // second can at worst keep a new value under an old number, and reads it once more.
  OptionsChanged();
}

namespace {

ConfigParam* Valid(hxk_ConfigParamHandle h) {
  auto* p = reinterpret_cast<ConfigParam*>(h);
  return p && p->magic == ConfigParam::kMagic ? p : nullptr;
}

bool Value(ConfigParam* p, std::string* out) {
  std::lock_guard<std::mutex> lk(p->host->optionMu);
  auto it = p->host->config.options.find(p->key);
  if (it == p->host->config.options.end()) return false;
  *out = it->second;
  return true;
}

}  // namespace
}  // namespace hxk

using namespace hxk;

extern "C" {

HXK_ReturnStatus hxk_ConfigParamOpen(const char* group, const char* name,
                                     hxk_ConfigParamHandle* out) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!group || !name || !out) return HXK_BAD_PARAM;
  std::string key = std::string(group) + "/" + name;
  {
    std::lock_guard<std::mutex> lk(host->optionMu);
    if (!host->config.options.count(key)) return HXK_NOT_FOUND;
  }
  *out = reinterpret_cast<hxk_ConfigParamHandle>(new ConfigParam{ConfigParam::kMagic, host, key});
  return HXK_OK;
}

HXK_ReturnStatus hxk_ConfigParamGetUint(hxk_ConfigParamHandle handle, hxk_uint32* out) {
  ConfigParam* p = Valid(handle);
  if (!p || !out) return HXK_BAD_PARAM;
  std::string text;
  if (!Value(p, &text)) return HXK_NOT_FOUND;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  // Base 0 takes 0x10 as 16 and 010 as 8. strtoull would read an empty text as 0 and wrap
  // -18446744073709551615 to 1, which passes the range check, so both are refused separately.
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v > UINT32_MAX) {
    return HXK_BAD_PARAM;
  }
  *out = hxk_uint32(v);
  return HXK_OK;
}

HXK_ReturnStatus hxk_ConfigParamGetString(hxk_ConfigParamHandle handle, char* buf, size_t size) {
  ConfigParam* p = Valid(handle);
  if (!p || !buf || size == 0) return HXK_BAD_PARAM;
  std::string text;
  if (!Value(p, &text)) return HXK_NOT_FOUND;
  return hxk_StringCopy(buf, text.c_str(), size);
}

void hxk_ConfigParamClose(hxk_ConfigParamHandle handle) {
  ConfigParam* p = Valid(handle);
  if (!p) return;
  p->magic = 0;
  delete p;
}

}  // extern "C"
