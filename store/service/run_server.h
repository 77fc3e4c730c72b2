// The store server's start function: command line, schema, provider,
// database, services, RPC server on the --listen endpoints, profiling, then
// the main loop on this thread until SIGINT or SIGTERM; tear-down in reverse.
#pragma once

namespace ozn::velkdb {

// The process exit status: 0 after an orderly stop, 1 after a usage error or
// a database that cannot be opened. Other failures throw.
int RunServer(int argc, char** argv);

}  // namespace ozn::velkdb
