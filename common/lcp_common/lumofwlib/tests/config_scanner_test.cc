// The configuration scanner's tokens, values and line numbers.
#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "config_tokens.h"
#include "lumofw_scanner.hh"

namespace LumoFirewall {
namespace {

// Each token as its code and value, "|" between tokens; a conversion
// error ends the list with its status and message.
std::string Scan(const std::string& text, int* line = nullptr) {
  fw_lex_extra_ extra{};
  yyscan_t scanner;
  EXPECT_EQ(yylex_init(&scanner), 0);
  yyset_extra(&extra, scanner);
  YY_BUFFER_STATE buffer = yy_scan_string(text.c_str(), scanner);
  yyset_lineno(1, scanner);
  std::string out;
  fw_value_ v;
  YYLTYPE where;
  char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
  for (int token; (token = yylex(&v, &where, scanner)) != 0;) {
    if (!out.empty()) out += "|";
    out += std::to_string(token);
    switch (token) {
      case TK_STRING: case TK_IPV4: case TK_IPV6: case TK_IPV4_CIDR: case TK_IPV6_CIDR: case TK_IPV4_PORT:
      case TK_ANY_PORT:
        out += " " + std::string(v.text);
        break;
      case TK_DECIMAL: out += " " + std::to_string(v.dec); break;
      case TK_HEX: out += " " + std::to_string(v.hex); break;
      case TK_RANGE: out += " " + std::to_string(v.range.low) + "," + std::to_string(v.range.high); break;
      case TK_IPV4_RANGE:
        out += std::string(" ") + inet_ntop(AF_INET, &v.ip4range.low, a, sizeof a) + "," +
               inet_ntop(AF_INET, &v.ip4range.high, b, sizeof b);
        break;
      case TK_UUID_PORT: out += " " + std::string(v.uuidport->text) + "/" + std::to_string(v.uuidport->port); break;
      case TK_ETHER: out += " " + std::to_string(v.ether.octet[0]) + ".." + std::to_string(v.ether.octet[5]); break;
      default: break;
    }
  }
  if (extra.status) out += (out.empty() ? "status " : "|status ") + std::to_string(extra.status) + " " + extra.message;
  if (line) *line = yyget_lineno(scanner);
  yy_delete_buffer(buffer, scanner);
  yylex_destroy(scanner);
  return out;
}

std::string Code(int token) { return std::to_string(token); }

TEST(FwConfigScanner, TokensAndValues) {
  const std::string S = Code(TK_STRING), D = Code(TK_DECIMAL), H = Code(TK_HEX), R = Code(TK_RANGE),
                    C = Code(TK_COLON);
  struct Case {
    std::string text, tokens;
  } cases[] = {
      {"rule rules Create inet6 inet4 round-robin round-robins Syn",
       Code(TK_RULE) + "|" + S + " rules|" + S + " Create|" + Code(TK_INET6) + "|" + S + " inet4|" +
           Code(TK_ROUND_ROBIN) + "|" + S + " round-robins|" + S + " Syn"},
      {"NoT Oracle aNy accept deny options", Code(TK_NOT) + "|" + Code(TK_ORACLE) + "|" + Code(TK_ANY) + "|" +
                                                Code(TK_PASS) + "|" + Code(TK_REJECT) + "|" + Code(TK_OPTION)},
      {"any:443 ANY:443 any:", Code(TK_ANY_PORT) + " any:443|" + Code(TK_ANY) + "|" + C + "|" + D + " 443|" +
                                   Code(TK_ANY) + "|" + C},
      {"10-20 -5 10L-20 1:2:3", R + " 10,20|" + D + " -5|" + D + " 10|" + D + " -20|" + R + " 1,2|" + C + "|" + D + " 3"},
      {"0x1F 0x1FU 31u 0X1F 5lu", D + " 31|" + H + " 31|" + H + " 31|" + D + " 0|" + S + " X1F|" + D + " 5|" + S + " u"},
      {"9223372036854775807 9223372036854775808U", D + " 9223372036854775807|" + H + " 9223372036854775808"},
      {"9223372036854775808", "status 16 decimal integer overflows - 9223372036854775808"},
      {"0x8000000000000000", "status 16 hex integer overflows - 0x8000000000000000"},
      // Either side of the digit count that cannot overflow, and the ends of both ranges.
      {"999999999999999999 1000000000000000000 -0000000000000000000042 0000000000000000000042U",
       D + " 999999999999999999|" + D + " 1000000000000000000|" + D + " -42|" + H + " 42"},
      {"-9223372036854775808 18446744073709551615U", D + " -9223372036854775808|" + H + " 18446744073709551615"},
      {"-9223372036854775809", "status 16 decimal integer overflows - -9223372036854775809"},
      {"18446744073709551616u", "status 16 decimal integer overflows - 18446744073709551616u"},
      {"1.2.3.4-5 1.2.3.4-1.2.3", Code(TK_IPV4_RANGE) + " 1.2.3.4,1.2.3.5|" + Code(TK_IPV4_RANGE) +
                                      " 1.2.3.4,1.2.3.1|" + S + " .2.3"},
      {"10.0.0.1-300", "status 33 invalid ip address - 10.0.0.300"},
      {"01.2.3.4-1.2.3.5", "status 33 invalid ip address - 01.2.3.4"},
      {"999.1.1.1 1.2.3.4/33 1.2.3.4:123456", Code(TK_IPV4) + " 999.1.1.1|" + Code(TK_IPV4_CIDR) + " 1.2.3.4/33|" +
                                                  Code(TK_IPV4_PORT) + " 1.2.3.4:12345|" + D + " 6"},
      {"00:11:22:33:44:55 1a:2b:3c:4d:5e:6f:7a:8b", Code(TK_ETHER) + " 0..85|" + Code(TK_IPV6) + " 1a:2b:3c:4d:5e:6f:7a:8b"},
      {":: ::ffff:1.2.3.4 1::2/129", Code(TK_IPV6) + " ::|" + Code(TK_IPV6) + " ::ffff:1.2.3.4|" + Code(TK_IPV6_CIDR) +
                                         " 1::2/129"},
      {"12345678-1234-1234-1234-123456789ABC 12345678-1234-1234-1234-123456789ABC:1234",
       S + " 12345678-1234-1234-1234-123456789ABC|" + Code(TK_UUID_PORT) +
           " 12 34 56 78 12 34 12 34-12 34 12 34 56 78 9a bc/123|" + D + " 4"},
      {"'it''s' \"\"", S + " it|" + S + " s|" + S + " "},
      {"\"" + std::string(256, 'q') + "\"", "status 31 " + ("identifier too long - \"" + std::string(256, 'q')).substr(0, 255)},
      {"/* a */ b */ create#c", S + " b|" + S + " /|" + Code(TK_CREATE)},
      {". ./a .5", Code(TK_DOT) + "|" + S + " ./a|" + S + " .5"},
      {"t\x88\xffo", S + " t|" + S + " o"},  // bytes above 127 are unrecognised, not out of the tables
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(Scan(c.text), c.tokens);
  }
}

TEST(FwConfigScanner, LinesCountLineFeedsOnly) {
  struct Case {
    const char* text;
    int line;
  } cases[] = {{"a\r\nb", 2}, {"a\rb", 1}, {"'x\n\ny' z", 3}, {"/*\n\n*/ z", 3}, {"# c\nz", 2}};
  for (const auto& c : cases) {
    int line = 0;
    Scan(c.text, &line);
    EXPECT_EQ(line, c.line) << c.text;
  }
}

}  // namespace
}  // namespace LumoFirewall
