// The agent's writes as the store judges their objects: an operation whose
// object the store cannot key (a body that does not parse, an empty id, a
// type the agent does not write) makes the store refuse the whole request,
// and the store client ends the process on that answer. Such an operation
// is dropped with an error line instead, and a request left without
// operations with it; whatever else the list holds goes on.
#pragma once

#include <cstddef>
#include <list>

#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace CfgAgent {

// Removes what the store would refuse from `requests`; the number of
// operations removed.
size_t DropUnkeyedWrites(std::list<talvor::ozn::velkdb::ModifyRequestMsg>& requests);

}  // namespace CfgAgent
