/* Teaming of a port as its switch's class keeps it: the port's active
 * uplinks, the most it may use, its policy type, its output uplink and the
 * uplink its frames leave by now.
 *
 * The platform asks the port's portset class through its query slot (slot
 * 8) and its port update slot (update type HXK_PORT_UPDATE_OUTPUT_UPLINK)
 * with the records below. Unlike the class's other operations these run
 * without the portset's serialisation: a module calls them from handlers of
 * events the class posts while it holds the portset, and waiting for it
 * there would never end. HXK_NOT_FOUND for an unknown port,
 * HXK_NOT_SUPPORTED when the port's portset has no class that answers. */
#ifndef HXK_TEAM_H
#define HXK_TEAM_H

#include <stdint.h>

#include "hxk/port.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Beside the port flags of hxk/portset_class.h: the port of a tunnel
 * endpoint. A tunnel client (a VM port whose frames the overlay carries in
 * tunnels) has HXK_PORT_FLAG_TUNNEL. */
#define HXK_PORT_FLAG_TUNNEL_ENDPOINT 0x200u

#define HXK_TEAM_MAX_ACTIVE_UPLINKS 32u
#define HXK_TEAM_UPLINK_HINT_LEN 32u

/* The class's queries and their records. */
#define HXK_TEAM_QUERY_ACTIVE_UPLINKS 1000u /* {u32 port, u32 count, u32 uplinks[32]} */
#define HXK_TEAM_QUERY_UPLINK_HINT 1001u    /* {u32 port, char name[32]} */
#define HXK_TEAM_QUERY_POLICY_TYPE 2000u    /* {u32 port, u32 type} */
#define HXK_TEAM_QUERY_MAX_ACTIVE 2001u     /* {u32 port, u32 count} */

/* Up to 32 uplink port ids, in the team's order of use. */
HXK_ReturnStatus hxk_TeamActiveUplinksGet(hxk_PortID port, hxk_PortID uplinks[HXK_TEAM_MAX_ACTIVE_UPLINKS],
                                          uint32_t* count);
/* Reported as the class keeps it (a class may report more than 32). */
HXK_ReturnStatus hxk_TeamMaxActiveGet(hxk_PortID port, uint8_t* count);
HXK_ReturnStatus hxk_TeamPolicyTypeGet(hxk_PortID port, uint32_t* type);
/* Pins the port's frames to an uplink (or a LAG port) with a priority; a
 * pin of a lower priority than the port's present one is kept out. */
HXK_ReturnStatus hxk_TeamOutputUplinkSet(hxk_PortID port, hxk_PortID uplink, uint32_t priority);
/* The uplink the port's frames leave by now, by name: an uplink's or a
 * LAG's, or a word of the class for none ("void", "n/a", ...). */
HXK_ReturnStatus hxk_TeamOutputUplinkHintGet(hxk_PortID port, char name[HXK_TEAM_UPLINK_HINT_LEN]);

#ifdef __cplusplus
}
#endif

#endif
