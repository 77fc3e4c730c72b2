// The socket toolkit's log lines in the agent's log.
#pragma once

namespace CfgAgent {

// The toolkit's levels (1 trace, 2 error, 3 warn, 4 info, others debug) as
// the agent's.
int SocketLogLevel(int level);
void InstallSocketLogSink();

}  // namespace CfgAgent
