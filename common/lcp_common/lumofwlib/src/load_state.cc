// State the library sets up when it is loaded, in this unit's order, and
// destroys in reverse: holders close their devices before the locks and
// paths go.
#include "load_state.h"

#include "lumofw/io_channel.h"
#include "lumofw/log.h"

std::string LumoFirewall::CLumoFWIoctl::ioctl_devname = "/dev/ozn-lumo";
std::string LumoFirewall::CLumoPKFIoctl::ioctl_devname = "/dev/pktfiltbl";
std::string LumoSi::CLumoSiIoctl::ioctl_devname = "/dev/ozn-lumo-pelix";
std::string LumoFirewall::CLumoFWIOChannelIOCTL::ioctl_devname = "/dev/ozn-lumo";

extern "C" {
Locks::Mutex g_lumofw_verbose_mutex;
Locks::Mutex g_lumofw_pretty_printing_mutex;
marrow_port_ g_lumofw_default_marrowport = {};
}

namespace LumoFirewall {

namespace {
LoadState g_loaded;
}

LoadState& Loaded() { return g_loaded; }

}  // namespace LumoFirewall
