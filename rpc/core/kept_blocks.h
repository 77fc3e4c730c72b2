// The kept blocks of the network layer, under the names the RPC layer uses.
#pragma once

#include "rpc/net/kept_blocks.h"

namespace ozn::rpc {

using net::KeptAllocator;
using net::KeptBlocks;
using net::KeptObject;
using net::KeptStore;
using net::RawBlock;

}  // namespace ozn::rpc
