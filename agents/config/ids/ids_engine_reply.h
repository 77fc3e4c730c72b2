// What the IDS engine answers on its command socket: one JSON object with
// "return" ("OK" on success) and a "message" whose kind depends on the
// command.
#pragma once

#include <string>

#include "agents/config/ids/ids_types.h"

namespace CfgAgent {

// Whether the bytes gathered so far form a whole JSON object.
bool ResponseComplete(const std::string& reply);
// An object whose "return" is "OK".
bool ParseResponse(const std::string& reply);
// The part of a file name after the last "/" or "\" and before the last ".".
std::string ProfileNameOfFile(const std::string& file);
// The "message" array of a list-tenants reply as profile name to VLAN id.
// False when the reply is not an object, "message" is not an array, or an
// element object lacks "filename", "tenant-id" or "vlan-id" (or has one of
// another type); elements with a zero id are passed over.
bool ParseTenantList(const std::string& reply, TenantTable& table);

}  // namespace CfgAgent
