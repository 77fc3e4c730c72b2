// Router ports that a changed logical router sends again: those that take
// the router's NDRA profile and now find another one there. A port that
// names its own profile keeps it whatever the router names.
#pragma once

#include <list>

#include "agents/config/router/gnr_port.h"
#include "agents/config/statecache/l3_table.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

// Appends a copy of every port of `routerId` whose profile binding the
// host reports new or changed; a port whose profile is not in the table
// is neither bound nor appended.
void CollectRouterPortsForNdraProfile(const StateCacheL3Table& l3Table, GnrPortHost& host, const UuidMsg& routerId,
                                      std::list<talvor::ozn::velkdb::LogRouterPortConfigMsg>& ports);

}  // namespace CfgAgent
