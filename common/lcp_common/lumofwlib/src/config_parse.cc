// How a configuration parse reports its first error and ends.
#include "config_parse.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "config_actions.h"
#include "lumofw/debug_cmds.h"
#include "lumofw_scanner.hh"

#define LUMOFW_UNIT "lumofw_parser"

namespace LumoFirewall {

void Fail(FWStatus_t status, size_t limit, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, std::min(limit, sizeof text), format, args);
  va_end(args);
  throw CParseFailure(status, text);
}

void ActionFailed(YYLTYPE* location, FWStatus_t* status, void* scanner, const char* name, CLumoFWCmdList** list,
                  CLumoFWCmdConfig** config) {
  try {
    throw;
  } catch (const CEscaped& e) {
    // What the library's own callers would see had it left the parser.
    LUMOFW_LOG(kLogWarning, "error %d: %s\n", int(e.retcode()), e.what());
    *status = e.retcode();
    delete *config;
    *config = nullptr;
    delete *list;
    *list = nullptr;
  } catch (const CLumoFWException& e) {
    // Guarded constructions and the parse's own checks alike; a check that
    // names no status leaves it to yyerror.
    if (e.retcode() != FW_STATUS_OK) *status = e.retcode();
    yyerror(location, status, scanner, name, list, config, e.what());
  } catch (...) {
    yyerror(location, status, scanner, name, list, config, "internal error");
  }
}

}  // namespace LumoFirewall

using namespace LumoFirewall;

void yyerror(YYLTYPE*, FWStatus_t* status, void* scanner, const char* name, CLumoFWCmdList** list,
             CLumoFWCmdConfig** config, const char* message) {
  fw_lex_extra_* extra = yyget_extra(scanner);
  if (extra->status != 0) {
    *status = extra->status;
    message = extra->message;
  }
  LUMOFW_LOG(kLogError, "[%s:%d] %s\n", name ? name : "", yyget_lineno(scanner), message);
  if (*status == 0) *status = FW_STATUS_PARSING;
  delete *config;
  *config = nullptr;
  delete *list;
  *list = nullptr;
}
