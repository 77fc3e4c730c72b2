// Built when gRPC is not installed: the comparison is skipped.
#include <stdexcept>

#include "rpc/bench/bench_sides.h"

namespace rpcbench {

bool HaveGrpc() { return false; }
int ServeGrpc(uint16_t, int) { throw std::runtime_error("built without gRPC"); }
Measurement ClientGrpc(const ClientParams&) { throw std::runtime_error("built without gRPC"); }

}  // namespace rpcbench
