// The conversions behind the configuration scanner's literal tokens. Each
// returns the token's code, or 0 (end of input) after recording a status and
// message in the extra record.
#pragma once

#include "config_value.h"
#include "lumofw/exceptions.h"
#include "lumofw/log.h"
#include "lumofw_parser.hh"

// The argument is pasted between string literals, so it has to be a literal itself, and it may
// hold no conversion because no value follows __LINE__. The do/while makes the macro one
// statement, so it can stand under an if without braces.
#define LEX_TRACE(text)                                                                                   \
  do {                                                                                                    \
    if (LumoFirewall::Verbose(LumoFirewall::kLogLexer, 0))                                                \
      Logger(LumoFirewall::kLogDebug, "lumofw:%s %s:%s():%d " text "\n",                                  \
             g_lumofw_verbose[LumoFirewall::kLogLexer].name, "lumofw_scanner", "yylex", __LINE__);      \
  } while (0)
// Reads yytext from the place of use, so it compiles only where the scanner has that name in
// scope. The literal must hold exactly one %s, which yytext fills.
#define LEX_TRACE_TEXT(text)                                                                              \
  do {                                                                                                    \
    if (LumoFirewall::Verbose(LumoFirewall::kLogLexer, 0))                                                \
      Logger(LumoFirewall::kLogDebug, "lumofw:%s %s:%s():%d " text "\n",                                  \
             g_lumofw_verbose[LumoFirewall::kLogLexer].name, "lumofw_scanner", "yylex", __LINE__, yytext); \
  } while (0)
// The arguments are evaluated only when lexer logging is on, so they must not have side effects.
// The format needs a C string and an int.
#define LEX_TRACE_UUID(uuid, port)                                                                       \
  do {                                                                                                    \
    if (LumoFirewall::Verbose(LumoFirewall::kLogLexer, 0))                                                \
      Logger(LumoFirewall::kLogDebug, "lumofw:%s %s:%s():%d   gcxf UUID.port(%s:%d) \n",                  \
             g_lumofw_verbose[LumoFirewall::kLogLexer].name, "lumofw_scanner", "yylex", __LINE__, uuid, port); \
  } while (0)

namespace LumoFirewall {

// A scanner error that cannot become a parse failure in place (allocation,
// stream read, inconsistent buffer); yylex and the loaders catch it.
class CScannerFatal : public CLumoFWException {
 public:
  // The status is FW_STATUS_NO_MEMORY whatever the cause, so the text alone tells a stream error
  // from a failed allocation.
  explicit CScannerFatal(const char* text) : CLumoFWException(FW_STATUS_NO_MEMORY, text) {}
};
[[noreturn]] void ScannerFatal(const char* text);

// The attribute has the compiler check the arguments from the fourth on against the format. The
// record's message field holds 256 bytes, terminator included.
void RecordScanError(fw_lex_extra_* extra, FWStatus_t status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void CountLines(void* scanner, const char* text);
void Unrecognized(char c);

// The caller passes the token code in, so one conversion can serve several grammar tokens.
int TokenText(const char* text, int length, fw_value_* value, fw_lex_extra_* extra, int token);
int TokenIdentifier(const char* text, int length, fw_value_* value, fw_lex_extra_* extra);
int TokenQuoted(const char* text, int length, fw_value_* value, fw_lex_extra_* extra);
// Takes no extra record, unlike the other conversions, so it has nowhere to put a status or
// message.
int TokenEther(const char* text, fw_value_* value);
int TokenEtherPair(const char* text, fw_value_* value, fw_lex_extra_* extra, int token);
int TokenIPv4Range(const char* text, bool lastPartOnly, fw_value_* value, fw_lex_extra_* extra);
int TokenIPv6Range(const char* text, fw_value_* value, fw_lex_extra_* extra);
int TokenUuidPort(const char* text, fw_value_* value, fw_lex_extra_* extra);
int TokenRange(const char* text, fw_value_* value, fw_lex_extra_* extra);
int TokenNumber(const char* text, int base, bool isUnsigned, fw_value_* value, fw_lex_extra_* extra);

}  // namespace LumoFirewall
