// State the library sets up when it is loaded, in this unit's order, and
// destroys in reverse.
#include "lumofw/log.h"

extern "C" {
Locks::Mutex g_lumofw_verbose_mutex;
Locks::Mutex g_lumofw_pretty_printing_mutex;
marrow_port_ g_lumofw_default_marrowport = {};
}
