// The port requests of the admin socket on a host with two portsets and no
// modules: any line gives a reply, never a crash. Lines naming a back end
// are passed by, since those make real interfaces.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "hxk/port_host.h"
#include "platform/hxk/host.h"
#include "platform/hxkhost/topology.h"

namespace {
struct State {
  hxk::Host host;
  hxk::Host::Scope scope{host};
  hxk::Topology topology;
  State() {
    hxk::net::Switch::Get().CreatePortset("vs0");
    hxk::net::PortsetOptions o;
    o.name = "vs1";
    o.gnsId = "gns-1";
    hxk::net::Switch::Get().CreatePortset(o);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* s = new State;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("backend") != std::string::npos) continue;
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w && words.size() < 64;) words.push_back(w);
    s->topology.Admin(words);
  }
  return 0;
}
