// Loading configuration texts into command lists, evaluating and freeing them.
#include <cerrno>
#include <cstdio>
#include <memory>

#include "config_actions.h"
#include "config_parse.h"
#include "config_tokens.h"
#include "lumofw/config_api.h"
#include "lumofw/debug_cmds.h"
#include "lumofw/log.h"
#include "lumofw_scanner.hh"

#define LUMOFW_UNIT "LumoFWConfig"

namespace LumoFirewall {

namespace {

// The scanner of one load, with the extra record it reports into.
class ScannerInstance {
 public:
  ScannerInstance() {
    m_extra.status = 0;
    m_extra.defaultPort = AgentOnlyPort();
    if (yylex_init(&m_scanner) != 0) m_scanner = nullptr;
    if (m_scanner) yyset_extra(&m_extra, m_scanner);
  }
  ~ScannerInstance() {
    if (m_buffer) yy_delete_buffer(m_buffer, m_scanner);
    if (m_scanner) yylex_destroy(m_scanner);
  }
  ScannerInstance(const ScannerInstance&) = delete;
  ScannerInstance& operator=(const ScannerInstance&) = delete;

  bool ready() const { return m_scanner != nullptr; }
  bool setInput(const char* text, FILE* file) {
    if (!text) {
      yyset_in(file, m_scanner);
      return true;
    }
    m_buffer = yy_scan_string(text, m_scanner);
    if (!m_buffer) return false;
    yyset_lineno(1, m_scanner);
    return true;
  }
  void* handle() const { return m_scanner; }
  const fw_parse_extra_& extra() const { return m_extra; }

 private:
  fw_parse_extra_ m_extra{};
  yyscan_t m_scanner = nullptr;
  YY_BUFFER_STATE m_buffer = nullptr;
};

// A literal that did not convert ends the input; the commands read before
// it do not make the load a success.
void RefuseAfterScanError(ConfigParseResult& result, const ScannerInstance& scanner, const char* name) {
  const fw_lex_extra_& extra = scanner.extra();
  if (extra.status == FW_STATUS_OK) return;
  LUMOFW_LOG(kLogError, "[%s:%d] %s\n", name, yyget_lineno(scanner.handle()), extra.message);
  result.status = extra.status;
  delete result.list;
  result.list = nullptr;
}

void RunParse(ConfigParseResult& result, ScannerInstance& scanner, const char* text, FILE* file, const char* name) {
  if (!scanner.setInput(text, file)) {
    result.status = FW_STATUS_NO_MEMORY;
    return;
  }
  if (yyparse(&result.status, scanner.handle(), name, &result.list, &result.config) == 0)
    RefuseAfterScanError(result, scanner, name);
}

}  // namespace

ConfigParseResult ParseConfig(const char* text, FILE* file, const char* name) {
  ConfigParseResult result;
  ScannerInstance scanner;
  if (!scanner.ready()) {
    result.status = FW_STATUS_NO_MEMORY;
    return result;
  }
  try {
    RunParse(result, scanner, text, file, name);
  } catch (const CLumoFWException& e) {
    LUMOFW_LOG(kLogWarning, "error %d: %s\n", int(e.retcode()), e.what());
    result.status = e.retcode();
  } catch (...) {
    result.status = FW_STATUS_UNKNOWN;
  }
  if (result.status != FW_STATUS_OK) {
    delete result.list;
    result.list = nullptr;
    delete result.config;
    result.config = nullptr;
  }
  return result;
}

namespace {

// A text that names a channel opens a new library handle on it.
FWStatus_t OpenChannel(std::unique_ptr<CLumoFWCmdConfig> channel, fwlibhandle_** handle, bool fromFile) {
  LUMOFW_DEBUG(kLogApi, 0, "loading new IO channel%s.\n", fromFile ? " from config file" : "");
  fwlibhandle_* made = nullptr;
  const FWStatus_t status = channel->eval(&made);
  LUMOFW_DEBUG(kLogApi, 0, "delete cmd list/config\n");
  if (status != FW_STATUS_OK) {
    LUMOFW_DEBUG(kLogApi, 0, "failed to load new IO channel%s: %d.\n", fromFile ? " from config file" : "", int(status));
    return status;
  }
  *handle = made;
  return FW_STATUS_OK;
}

FWStatus_t Load(const char* text, FILE* file, const char* name, fwlibhandle_** handle, void** config,
                const char* what) {
  ConfigParseResult result = ParseConfig(text, file, name);
  if (result.status != FW_STATUS_OK) {
    LUMOFW_DEBUG(kLogApi, 0, "failed to parse config %s.\n", what);
    return result.status;
  }
  std::unique_ptr<CLumoFWCmdList> list(result.list);
  if (std::unique_ptr<CLumoFWCmdConfig> channel{result.config}) {
    const FWStatus_t status =
        ApiGuard("OpenChannel", [&] { return OpenChannel(std::move(channel), handle, file != nullptr); });
    if (status != FW_STATUS_OK) return status;
  }
  result.list = list.release();
  LUMOFW_DEBUG(kLogApi, 0, "obtained config %shandle.\n", file ? "file " : "");
  *config = result.list;
  return FW_STATUS_OK;
}

}  // namespace

}  // namespace LumoFirewall

using namespace LumoFirewall;

extern "C" FWStatus_t FW_LoadConfigString(const char* text, fwlibhandle_** handle, void** config) {
  if (!text || !handle || !config) return FW_STATUS_INVALID_ARGUMENT;
  return Load(text, nullptr, "<cmd>", handle, config, "string");
}

extern "C" FWStatus_t FW_LoadConfigFile2(FILE* file, const char* name, fwlibhandle_** handle, void** config) {
  if (!file || !name || !handle || !config) return FW_STATUS_INVALID_ARGUMENT;
  *config = nullptr;
  return Load(nullptr, file, name, handle, config, "file");
}

extern "C" FWStatus_t FW_LoadConfigFile(const char* path, fwlibhandle_** handle, void** config) {
  if (!path || !handle || !config) return FW_STATUS_INVALID_ARGUMENT;
  FILE* file = fopen(path, "r");
  if (!file) {
    LUMOFW_DEBUG(kLogApi, 0, "failed to open file %s - %d\n", path, errno);
    return FW_STATUS_CANNOT_LOAD;
  }
  LUMOFW_DEBUG(kLogApi, 0, "opened config file %s\n", path);
  FWStatus_t status = FW_LoadConfigFile2(file, path, handle, config);
  fclose(file);
  return status;
}

extern "C" FWStatus_t FW_EvaluateConfigFile(fwlibhandle_* handle, void* config, marrow_port_* port, void* argument) {
  if (!handle || !config) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] { return static_cast<CLumoFWCmdList*>(config)->eval(handle, port, argument); });
}

extern "C" FWStatus_t FW_FreeConfigFile(void* config) {
  if (!config) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    LUMOFW_DEBUG(kLogApi, 0, "deleting config file handle.\n");
    delete static_cast<CLumoFWCmdList*>(config);
    return FWStatus_t(FW_STATUS_OK);
  });
}
