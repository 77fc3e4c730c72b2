// Text forms of store messages for the agent's log lines: operation names,
// and an indented rendering of any store message in which addresses read as
// addresses.
//
// FormatProtoMessage(msg, width, depth), one line per set field in field
// number order (a repeated field one line per element), each indented by
// width x depth spaces:
//   scalar   "name: value"   (bool 1/0, enum by name, bytes as "hh " pairs,
//                             double/float as an ostream prints them)
//   message  "name {" , the nested fields at depth + 1, "}"
// IpAddressMsg / IpPrefixMsg / MacAddressMsg (core and store packages):
//   prefix_length: 24        (IpPrefixMsg only, first)
//   ipv4: 10.1.2.3           (the u32 holds the first octet in its top byte)
//   ipv6: 2001:db8::1        (inet_ntop of the 16 bytes)
//   mac: a1:b2:c3:d4:e5:f6   (bits 47..0 of the u64)
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace google::protobuf {
class Message;
}

namespace CfgAgent {

// "INVALID" .. "UPDATE" for 0..12; "UNKNOWN (Put more into PBOpTypeToString)"
// for every other value.
std::string PBOpTypeToString(uint32_t op);

std::string FormatProtoMessage(const google::protobuf::Message& msg, uint32_t width, uint32_t depth);
// Empty for a type name that is not one of the address messages.
std::string FormatIpMessage(const google::protobuf::Message& msg, const std::string& typeName, uint32_t width,
                            uint32_t depth);
std::string FormatMacMessage(const google::protobuf::Message& msg, const std::string& typeName, uint32_t width,
                             uint32_t depth);
// width x depth spaces; none when the product does not fit 32 bits.
void AppendIndent(uint32_t width, uint32_t depth, std::ostream& out);

}  // namespace CfgAgent
