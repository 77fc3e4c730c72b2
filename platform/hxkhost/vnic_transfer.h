// A vNIC handed to another host: its port keys and its filters' saved
// state as the one admin line the other host takes,
//
//   vnic arrive PORTSET NAME key=value ... state=AGENT:HEX ...
//
// values escaped as %XX outside [A-Za-z0-9._:,-] (a VM UUID has spaces);
// each filter's state as hex bytes after its agent's name.
#pragma once

#include <string>
#include <vector>

#include "hxk/pktfil_host.h"
#include "platform/hxkhost/topology.h"

namespace hxk {

std::string ArriveRequest(const std::string& portset, const PortConfig& port,
                          const std::vector<net::PktfilFilterState>& states);

// words as split from the line: "vnic", "arrive", PORTSET, NAME, ...; false
// with the reason for a value that is not escaped as above or a key
// SetPortKey refuses.
bool ParseArrive(const std::vector<std::string>& words, std::string* portset, PortConfig* port,
                 std::vector<net::PktfilFilterState>* states, std::string* why);

}  // namespace hxk
