// The configuration parse's own plumbing: its trace lines, how an action's
// failure ends the parse, and the loaders' view of one parse.
#pragma once

#include <string>

#include "config_value.h"
#include "lumofw/log.h"
#include "lumofw_parser.hh"

#define PARSE_TRACE(text, ...)                                                                                 \
  do {                                                                                                      \
    if (LumoFirewall::Verbose(LumoFirewall::kLogParser, 0))                                                 \
      Logger(LumoFirewall::kLogDebug, "lumofw:%s %s:%s():%d" text, g_lumofw_verbose[LumoFirewall::kLogParser].name, \
             "lumofw_parser", "yyparse", __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                                       \
  } while (0)

fw_lex_extra_* yyget_extra_of(void* scanner);

namespace LumoFirewall {

// Called from inside the catch block of a failed action: reports what was
// thrown and clears both outputs; the grammar then abandons the parse.
void ActionFailed(YYLTYPE* location, FWStatus_t* status, void* scanner, const char* name, CLumoFWCmdList** list,
                  CLumoFWCmdConfig** config);

// One parse of `text` (or of `file` when text is null), as the loaders run it.
struct ConfigParseResult {
  FWStatus_t status = 0;
  CLumoFWCmdList* list = nullptr;
  CLumoFWCmdConfig* config = nullptr;
};
ConfigParseResult ParseConfig(const char* text, FILE* file, const char* name);

}  // namespace LumoFirewall
