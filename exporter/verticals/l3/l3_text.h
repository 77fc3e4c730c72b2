// Texts of the routing vertical: route targets with their network filter,
// router and port ids as uuids, IPv4 networks, and the router module's
// neighbour dumps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace talvor::ozn {
class UuidMsg;
}

namespace ozn::exporter::l3 {

// "router[;network=prefix]": the router id and the filter (empty for none).
struct RouteTarget {
  std::string router;
  std::string network;
};
RouteTarget SplitRouteTarget(const std::string& id);

// The hyphenated 8-4-4-4-12 form; false (and `out` untouched) otherwise.
bool UuidMsgFromString(std::string_view text, talvor::ozn::UuidMsg* out);

// Both in network byte order, as the module keeps them.
std::string Ipv4Text(uint32_t address);
// "a.b.c.d/n" with n the one bits of the mask.
std::string Ipv4NetworkText(uint32_t dest, uint32_t mask);
// The compressed form; empty when the address cannot be rendered.
std::string Ipv6Text(const uint8_t (&address)[16]);

// One line of a neighbour dump: the first two white-space separated fields.
enum class ArpLine { kEntry, kNoAddress, kNoMac };
// Calls `line` for each line of `text` (up to its first NUL); the text
// after the last newline is a line too.
void ForEachArpLine(std::string_view text,
                    const std::function<void(ArpLine kind, std::string_view ip, std::string_view mac)>& line);

}  // namespace ozn::exporter::l3
