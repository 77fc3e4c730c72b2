// Modules: the loader (name spaces, parameters, init under the new id),
// unload rules, the module-id stack and use counts.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>

#include "platform/hxk/src/internal.h"
#include "platform/hxk/src/name_space.h"

namespace hxk {

struct Module {
  hxk_ModuleID id;
  std::string name;
  std::string path;
  void* handle = nullptr;
  const hxk_ModuleInfo* info = nullptr;
  std::vector<std::string> provides;
  std::vector<std::string> requires_;
  // The module that met each requirement (kHostProvider: the host); a
  // module stays loaded while another is bound to it.
  std::vector<hxk_ModuleID> boundTo;
  std::atomic<int> useCount{0};
  hxk_HeapID heap = HXK_INVALID_HEAP_ID;
  bool initialised = false;
  // Parameter values as found at load, put back at unload: the object may
  // stay mapped (another module links it) and must not keep them.
  std::vector<std::pair<const hxk_ModuleParam*, std::vector<char>>> saved;
  std::vector<std::unique_ptr<std::string>> strings;
};

namespace {

constexpr hxk_ModuleID kHostProvider = HXK_INVALID_MODULE_ID;
const char* const kHostNameSpaces[] = {HXK_API_NAMESPACE, HXK_KERNEL_NAMESPACE, HXK_GRICOM_NAMESPACE};

std::pair<std::string_view, std::string_view> SplitNameSpace(std::string_view text) {
  size_t hash = text.find('#');
  if (hash == std::string_view::npos) return {text, {}};
  return {text.substr(0, hash), text.substr(hash + 1)};
}

// The major version's digits without leading zeros; false for a label.
bool MajorOf(std::string_view version, std::string_view* major) {
  if (!version.empty() && (version[0] == 'v' || version[0] == 'V')) version.remove_prefix(1);
  size_t end = version.find_first_of("._");
  std::string_view digits = version.substr(0, end);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  size_t first = digits.find_first_not_of('0');
  *major = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
  return true;
}

std::vector<std::string> SplitList(const char* text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string item;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == ' ' || *p == '\0') {
      if (!item.empty()) out.push_back(item);
      item.clear();
      if (*p == '\0') break;
    } else {
      item += *p;
    }
  }
  return out;
}

HXK_ReturnStatus Fail(std::string* error, HXK_ReturnStatus status, const std::string& text) {
  if (error) *error = text;
  return status;
}

std::string Resolve(const HostConfig& config, const std::string& module) {
  if (module.find('/') != std::string::npos) return module;
  std::vector<std::filesystem::path> dirs = config.modulePath;
  if (const char* env = getenv("HXK_MODULE_PATH")) {
    std::stringstream ss(env);
    for (std::string d; std::getline(ss, d, ':');) {
      if (!d.empty()) dirs.emplace_back(d);
    }
  }
  dirs.emplace_back(HXK_DEFAULT_MODULE_DIR);
  for (auto& dir : dirs) {
    auto candidate = dir / (module + ".so");
    // A name the file system refuses (too long, say) names no module here.
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return {};
}

// dlsym() on a handle also searches what the object links, so a symbol must
// be checked to come from the object itself.
void* OwnSymbol(void* handle, const char* name) {
  void* sym = dlsym(handle, name);
  if (!sym) return nullptr;
  link_map* own = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0) return nullptr;
  Dl_info info;
  link_map* from = nullptr;
  if (!dladdr1(sym, &info, reinterpret_cast<void**>(&from), RTLD_DL_LINKMAP)) return nullptr;
  return from == own ? sym : nullptr;
}

// The objects `handle` links (its DT_NEEDED entries), as the dynamic linker
// resolved them: an importer's symbols come from these. `flags` are added to
// the look-up of each (RTLD_NODELETE keeps it loaded for good).
std::vector<void*> LinkedObjects(void* handle, int flags = 0) {
  std::vector<void*> out;
  link_map* lm = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr || lm->l_ld == nullptr) return out;
  const char* strtab = nullptr;
  std::vector<ElfW(Xword)> needed;
  for (const ElfW(Dyn)* d = lm->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_STRTAB) strtab = reinterpret_cast<const char*>(d->d_un.d_ptr);
    if (d->d_tag == DT_NEEDED) needed.push_back(d->d_un.d_val);
  }
  if (strtab == nullptr) return out;
  // Relocated in place where the dynamic section is writable, else not.
  if (reinterpret_cast<ElfW(Addr)>(strtab) < lm->l_addr) strtab += lm->l_addr;
  for (ElfW(Xword) off : needed) {
    // The object the name resolves to now is the one it resolved to at load:
    // loads are serialised.
    if (void* h = dlopen(strtab + off, RTLD_LAZY | RTLD_NOLOAD | flags)) {
      out.push_back(h);
      dlclose(h);
    }
  }
  return out;
}

bool ParseInt(const std::string& text, long long* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// The module among those `handle` links that provides the name space `ns`
// ("" when none does): the one that has to be loaded first.
std::string LinkedProvider(void* handle, const std::string& ns) {
  for (void* object : LinkedObjects(handle)) {
    auto* info = reinterpret_cast<const hxk_ModuleInfo* (*)()>(OwnSymbol(object, "hxk_module_info"));
    const hxk_ModuleInfo* m = info ? info() : nullptr;
    link_map* lm = nullptr;
    if (!m || m->magic != HXK_MODULE_INFO_MAGIC || dlinfo(object, RTLD_DI_LINKMAP, &lm) != 0 || !lm) continue;
    for (const std::string& p : SplitList(m->nsProvides))
      if (MatchNameSpace(ns, p) != NameSpaceMatch::kOtherName)
        return std::filesystem::path(lm->l_name).stem().string();
  }
  return {};
}

HXK_ReturnStatus SetParam(Module& m, const hxk_ModuleParam& p, const std::string& value,
                          std::string* error) {
  auto bad = [&](const char* why) {
    return Fail(error, HXK_BAD_PARAM,
                Format("%s: parameter %s=%s %s", m.name.c_str(), p.name, value.c_str(), why));
  };
  size_t width = p.type == HXK_PARAM_TYPE_STRING ? sizeof(const char*) : sizeof(int);
  std::vector<char> old(width);
  memcpy(old.data(), p.value, width);
  switch (p.type) {
    case HXK_PARAM_TYPE_INT:
    case HXK_PARAM_TYPE_UINT:
    case HXK_PARAM_TYPE_BOOL: {
      long long v;
      std::string text = value;
      if (p.type == HXK_PARAM_TYPE_BOOL && (text == "true" || text == "false")) {
        bool yes = text == "true";
        text.assign(1, yes ? '1' : '0');
      }
      if (!ParseInt(text, &v)) return bad("is not a number");
      if (v < p.min || v > p.max) {
        return bad(Format("is outside %lld..%lld", (long long)p.min, (long long)p.max).c_str());
      }
      m.saved.emplace_back(&p, std::move(old));
      if (p.type == HXK_PARAM_TYPE_UINT) {
        *static_cast<unsigned*>(p.value) = unsigned(v);
      } else {
        *static_cast<int*>(p.value) = int(v);
      }
      return HXK_OK;
    }
    case HXK_PARAM_TYPE_STRING: {
      m.saved.emplace_back(&p, std::move(old));
      m.strings.push_back(std::make_unique<std::string>(value));
      *static_cast<const char**>(p.value) = m.strings.back()->c_str();
      return HXK_OK;
    }
  }
  return bad("has an unknown type");
}

void RestoreParams(Module& m) {
  for (auto it = m.saved.rbegin(); it != m.saved.rend(); ++it) {
    memcpy(it->first->value, it->second.data(), it->second.size());
  }
  m.saved.clear();
  m.strings.clear();
}

// A failed init or an unload must leave nothing of the module behind; what
// it left is reported and reclaimed, so the host stays usable.
void CheckLeftovers(Host::Impl& host, Module& m, const char* when) {
  std::vector<hxk_HeapID> left;
  {
    std::lock_guard<std::mutex> lk(host.heapMu);
    for (auto* heap : host.heaps) {
      hxk_HeapProps props;
      auto id = reinterpret_cast<hxk_HeapID>(heap);
      if (hxk_HeapGetProperties(id, &props) == HXK_OK && props.moduleID == m.id) {
        host.leak(Format("module %s left heap \"%s\" (%llu bytes) %s", m.name.c_str(),
                         props.name.string, (unsigned long long)props.used, when));
        left.push_back(id);
      }
    }
  }
  Leftovers others;
  LeftoverEvents(host, m.id, &others);
  LeftoverHelpers(host, m.id, &others);
  LeftoverTimerQueues(host, m.id, &others);
  LeftoverWorlds(host, m.id, &others);
  LeftoverLogs(host, m.id, &others);
  LeftoverLogChannels(host, m.id, &others);
  LeftoverDomains(host, m.id, &others);
  for (const std::string& what : others) {
    host.leak(Format("module %s left %s %s", m.name.c_str(), what.c_str(), when));
  }
  // Heaps last: the objects above may live in them.
  for (hxk_HeapID heap : left) hxk_HeapDestroy(heap);
}

void Remove(Host::Impl& host, Module* m) {
  std::lock_guard<std::mutex> lk(host.moduleMu);
  for (auto it = host.modules.begin(); it != host.modules.end(); ++it) {
    if (it->get() == m) {
      host.modules.erase(it);
      return;
    }
  }
}

}  // namespace

NameSpaceMatch MatchNameSpace(std::string_view required, std::string_view provided) {
  auto [needName, needVersion] = SplitNameSpace(required);
  auto [haveName, haveVersion] = SplitNameSpace(provided);
  if (needName != haveName) return NameSpaceMatch::kOtherName;
  if (needVersion == haveVersion) return NameSpaceMatch::kExact;
  std::string_view needMajor, haveMajor;
  if (MajorOf(needVersion, &needMajor) && MajorOf(haveVersion, &haveMajor) &&
      needMajor == haveMajor) {
    return NameSpaceMatch::kSameMajor;
  }
  return NameSpaceMatch::kOtherVersion;
}

Module* Host::Impl::findModule(hxk_ModuleID id) {
  for (auto& m : modules) {
    if (m->id == id) return m.get();
  }
  return nullptr;
}

Module* Host::Impl::findModule(const std::string& name) {
  for (auto& m : modules) {
    if (m->name == name) return m.get();
  }
  return nullptr;
}

HXK_ReturnStatus LoadModule(Host::Impl& host, const std::string& module,
                            const std::vector<std::string>& params, std::string* error) {
  std::lock_guard<std::mutex> serial(host.loadMu);
  if (module.empty()) return Fail(error, HXK_BAD_PARAM, "a module needs a name");
  if (module.find('/') == std::string::npos && module.size() >= HXK_NAME_MAX) {
    return Fail(error, HXK_INVALID_NAME, "name too long: " + module);
  }
  std::string path = Resolve(host.config, module);
  if (path.empty()) return Fail(error, HXK_NOT_FOUND, "no module " + module);
  std::string name = std::filesystem::path(path).stem().string();
  if (name.size() >= HXK_NAME_MAX) return Fail(error, HXK_INVALID_NAME, "name too long: " + name);
  {
    std::lock_guard<std::mutex> lk(host.moduleMu);
    if (host.findModule(name)) return Fail(error, HXK_EXISTS, name + " is loaded already");
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(error, HXK_FAILURE, Format("%s: %s", name.c_str(), dlerror()));
  // The libraries a module brings (the platform's layers among them) keep
  // per-host services the host destroys after the module is gone, and
  // registries a later host of the process finds again: they stay loaded.
  LinkedObjects(handle, RTLD_NODELETE);

  auto m = std::make_unique<Module>();
  m->name = name;
  m->path = path;
  m->handle = handle;
  auto cleanup = [&](HXK_ReturnStatus status, const std::string& text) {
    RestoreParams(*m);
    dlclose(handle);
    host.log(Format("Loading module %s failed: %s", name.c_str(), text.c_str()));
    return Fail(error, status, text);
  };

  auto* info = reinterpret_cast<const hxk_ModuleInfo* (*)()>(OwnSymbol(handle, "hxk_module_info"));
  m->info = info ? info() : nullptr;
  auto* init = reinterpret_cast<int (*)()>(OwnSymbol(handle, "init_module"));
  if (!m->info || m->info->magic != HXK_MODULE_INFO_MAGIC) {
    return cleanup(HXK_FAILURE, name + " has no module information");
  }
  if (!init || !OwnSymbol(handle, "cleanup_module")) {
    return cleanup(HXK_FAILURE, name + " lacks init_module or cleanup_module");
  }
  m->provides = SplitList(m->info->nsProvides);
  m->requires_ = SplitList(m->info->nsRequired);
  std::vector<std::string> differences;  // logged once moduleMu is released
  {
    std::lock_guard<std::mutex> lk(host.moduleMu);
    // Modules this one links: its imports come from them, so a requirement
    // one of them can meet is bound to it, even where another build of the
    // same name space is loaded too; unload then follows the code's real
    // dependencies.
    std::vector<hxk_ModuleID> linked;
    for (void* object : LinkedObjects(handle)) {
      for (auto& o : host.modules)
        if (o->initialised && o->handle == object) linked.push_back(o->id);
    }
    auto isLinked = [&](hxk_ModuleID id) { return std::find(linked.begin(), linked.end(), id) != linked.end(); };
    for (const std::string& ns : m->requires_) {
      // An exact provider is preferred; one of the same major version will do.
      struct Candidate {
        hxk_ModuleID id;
        std::string owner, text;
      };
      std::optional<Candidate> exact, sameMajor, other;
      auto consider = [&](hxk_ModuleID id, const std::string& owner, const std::string& text) {
        std::optional<Candidate>* slot = nullptr;
        switch (MatchNameSpace(ns, text)) {
          case NameSpaceMatch::kExact: slot = &exact; break;
          case NameSpaceMatch::kSameMajor: slot = &sameMajor; break;
          case NameSpaceMatch::kOtherVersion: slot = &other; break;
          case NameSpaceMatch::kOtherName: break;
        }
        if (slot && !*slot) *slot = Candidate{id, owner, text};
      };
      for (auto& o : host.modules) {
        if (!isLinked(o->id)) continue;
        for (auto& p : o->provides) consider(o->id, o->name, p);
      }
      if (!exact && !sameMajor && !other) {
        for (const char* text : kHostNameSpaces) consider(kHostProvider, "the host", text);
        for (auto& o : host.modules) {
          if (!o->initialised) continue;
          for (auto& p : o->provides) consider(o->id, o->name, p);
        }
      }
      if (exact) {
        m->boundTo.push_back(exact->id);
      } else if (sameMajor) {
        differences.push_back(
            Format("Module %s requires %s, provided as %s by %s: same major version, loading",
                   name.c_str(), ns.c_str(), sameMajor->text.c_str(), sameMajor->owner.c_str()));
        m->boundTo.push_back(sameMajor->id);
      } else if (other) {
        return cleanup(HXK_VERSION_MISMATCH_MAJOR,
                       Format("%s requires %s, but %s provides %s", name.c_str(), ns.c_str(),
                              other->owner.c_str(), other->text.c_str()));
      } else {
        const std::string provider = LinkedProvider(handle, ns);
        return cleanup(HXK_NOT_FOUND, name + " requires missing name space " + ns +
                                          (provider.empty() ? "" : " of module " + provider + ", not loaded"));
      }
    }
    // A linked module stays loaded while this one is, required or not.
    for (hxk_ModuleID id : linked)
      if (std::find(m->boundTo.begin(), m->boundTo.end(), id) == m->boundTo.end()) m->boundTo.push_back(id);
    for (const std::string& ns : m->provides) {
      for (auto& other : host.modules) {
        for (auto& p : other->provides) {
          if (p == ns) {
            return cleanup(HXK_EXISTS, Format("%s provides %s, as %s does already", name.c_str(),
                                              ns.c_str(), other->name.c_str()));
          }
        }
      }
    }
  }
  for (const std::string& line : differences) host.log(line);
  for (const std::string& assignment : params) {
    size_t eq = assignment.find('=');
    std::string key = assignment.substr(0, eq);
    const hxk_ModuleParam* param = nullptr;
    for (const hxk_ModuleParam* p = m->info->paramsBegin; p && p != m->info->paramsEnd; ++p) {
      if (key == p->name) param = p;
    }
    if (eq == std::string::npos || !param) {
      return cleanup(HXK_BAD_PARAM, Format("%s: unknown parameter %s", name.c_str(),
                                           assignment.c_str()));
    }
    std::string why;
    if (SetParam(*m, *param, assignment.substr(eq + 1), &why) != HXK_OK) {
      return cleanup(HXK_BAD_PARAM, why);
    }
  }

  Module* raw = m.get();
  {
    std::lock_guard<std::mutex> lk(host.moduleMu);
    raw->id = host.nextModule++;
    host.modules.push_back(std::move(m));
  }
  int result;
  AsModule(raw->id, [&] { result = init(); });
  if (result != 0) {
    CheckLeftovers(host, *raw, "after a failed init_module");
    RestoreParams(*raw);
    dlclose(handle);
    Remove(host, raw);
    host.log(Format("Module %s: init_module failed (%d)", name.c_str(), result));
    return Fail(error, HXK_FAILURE, Format("%s: init_module failed (%d)", name.c_str(), result));
  }
  {
    std::lock_guard<std::mutex> lk(host.moduleMu);
    raw->initialised = true;
  }
  host.log(Format("Module %s loaded as %u", name.c_str(), raw->id));
  return HXK_OK;
}

HXK_ReturnStatus UnloadModule(Host::Impl& host, const std::string& name, std::string* error) {
  std::lock_guard<std::mutex> serial(host.loadMu);
  Module* m;
  {
    std::lock_guard<std::mutex> lk(host.moduleMu);
    m = host.findModule(name);
    if (!m || !m->initialised) return Fail(error, HXK_NOT_FOUND, name + " is not loaded");
    if (m->useCount.load() > 0) {
      return Fail(error, HXK_BUSY, Format("%s is in use (%d)", name.c_str(), m->useCount.load()));
    }
    for (auto& other : host.modules) {
      if (other.get() == m) continue;
      for (hxk_ModuleID id : other->boundTo) {
        if (id == m->id) {
          return Fail(error, HXK_BUSY,
                      Format("%s is required by %s", name.c_str(), other->name.c_str()));
        }
      }
    }
  }
  auto* cleanup = reinterpret_cast<void (*)()>(OwnSymbol(m->handle, "cleanup_module"));
  AsModule(m->id, [&] { cleanup(); });
  CheckLeftovers(host, *m, "after cleanup_module");
  RestoreParams(*m);
  dlclose(m->handle);
  host.log(Format("Module %s unloaded", name.c_str()));
  Remove(host, m);
  return HXK_OK;
}

std::vector<ModuleState> ListModules(Host::Impl& host) {
  std::vector<ModuleState> out;
  std::lock_guard<std::mutex> lk(host.moduleMu);
  for (auto& m : host.modules) {
    if (!m->initialised) continue;
    out.push_back(ModuleState{m->id, m->name, m->path, m->info->version ? m->info->version : "",
                              m->provides, m->requires_, m->useCount.load()});
  }
  return out;
}

}  // namespace hxk

using namespace hxk;

extern "C" {

hxk_ModuleID hxk_ModuleCurrentID(void) { return CurrentModule(); }
hxk_ModuleID hxk_ModuleStackTop(void) { return CurrentModule(); }

void hxk_ModulePushId(hxk_ModuleID id, const void* callee, hxk_ModuleID* saved) {
  if (saved) *saved = CurrentModule();
  Ctx().modules.push_back(id);
}

void hxk_ModulePopId(void) {
  auto& stack = Ctx().modules;
  if (stack.empty()) {
    Panic("module id stack popped while empty");
    return;
  }
  stack.pop_back();
}

HXK_ReturnStatus hxk_ModuleIncUseCount(hxk_ModuleID id) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  std::lock_guard<std::mutex> lk(host->moduleMu);
  Module* m = host->findModule(id);
  if (!m) return HXK_NOT_FOUND;
  m->useCount++;
  return HXK_OK;
}

HXK_ReturnStatus hxk_ModuleDecUseCount(hxk_ModuleID id) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  std::lock_guard<std::mutex> lk(host->moduleMu);
  Module* m = host->findModule(id);
  if (!m) return HXK_NOT_FOUND;
  if (m->useCount.load() == 0) return HXK_FAILURE;
  m->useCount--;
  return HXK_OK;
}

HXK_ReturnStatus hxk_ModuleGetName(hxk_ModuleID id, char* buf, size_t size) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!buf || size == 0) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> lk(host->moduleMu);
  Module* m = host->findModule(id);
  if (!m) return HXK_NOT_FOUND;
  return hxk_Strlcpy(buf, m->name.c_str(), size) < size ? HXK_OK : HXK_BUF_TOO_SMALL;
}

HXK_ReturnStatus hxk_ModuleFindByName(const char* name, hxk_ModuleID* out) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!name || !out) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> lk(host->moduleMu);
  Module* m = host->findModule(std::string(name));
  if (!m || !m->initialised) return HXK_NOT_FOUND;
  *out = m->id;
  return HXK_OK;
}

HXK_ReturnStatus hxk_ModuleLookupSymbol(hxk_ModuleID id, const char* name, void** out) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!name || !*name || !out) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> lk(host->moduleMu);
  Module* m = host->findModule(id);
  if (!m || !m->initialised) return HXK_NOT_FOUND;
  void* sym = OwnSymbol(m->handle, name);
  if (!sym) return HXK_NOT_FOUND;
  *out = sym;
  return HXK_OK;
}

HXK_ReturnStatus hxk_ModuleSetHeapID(hxk_ModuleID id, hxk_HeapID heap) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  std::lock_guard<std::mutex> lk(host->moduleMu);
  Module* m = host->findModule(id);
  if (!m) return HXK_NOT_FOUND;
  m->heap = heap;
  return HXK_OK;
}

hxk_HeapID hxk_ModuleGetHeapID(hxk_ModuleID id) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_INVALID_HEAP_ID;
  std::lock_guard<std::mutex> lk(host->moduleMu);
  Module* m = host->findModule(id);
  return m ? m->heap : HXK_INVALID_HEAP_ID;
}

}  // extern "C"
