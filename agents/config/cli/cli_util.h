// Helpers of the command socket used across the agent: identifier, address
// and log-level texts, and JSON strings written without a JSON tree.
#pragma once

#include <cstdint>
#include <string>

#include "agents/config/statecache/types.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"

namespace CfgAgent {

// Canonical 8-4-4-4-12 text, wholly consumed; false (out untouched) else.
bool StringToUuid(const std::string& text, UUIDType<UuidMsg>& out);
// Bad text gives the all-zero identifier, both halves present.
void StringToUuidMsg(const std::string& text, UuidMsg& out);
// Decimal text, wholly consumed, within 32 bits. With `signs`, a leading
// "+" or "-" is taken ("-" gives the two's complement).
bool ParseUint32(const std::string& text, uint32_t& out, bool signs = false);
std::string Ipv4ToString(uint32_t address);
std::string IpAddressMsgToString(const talvor::ozn::velkdb::IpAddressMsg& address);
std::string MacAddressMsgToString(const talvor::ozn::velkdb::MacAddressMsg& address);

// "off" 0 .. "trace" 6, compared exactly; "" and -1 outside the table.
std::string LogLevelToString(int level);
int LogLevelFromString(const std::string& name);
std::string GetAgentLogLevel();
// Sets the agent's and the structured logger's thresholds; false (nothing
// changed) for a name outside the table.
bool SetAgentLogLevel(const std::string& name);

// Appends `text`, up to its first NUL as a C string would end, as a JSON
// string escaped the way the JSON library writes it: large dumps are written
// straight to text and must read byte for byte as the library's own.
void AppendJsonString(std::string& out, const std::string& text);

}  // namespace CfgAgent
