#include "agents/config/runtime/log_sink.h"

#include "agents/config/common/stream_connection.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

int SocketLogLevel(int level) {
  switch (level) {
    case 1: return LEVEL_TRACE;
    case 2: return LEVEL_ERROR;
    case 3: return LEVEL_WARN;
    case 4: return LEVEL_INFO;
    default: return LEVEL_DEBUG;
  }
}

void InstallSocketLogSink() {
  Common::TcpServer::logger_ = [](int level, const char* text) {
    int ours = SocketLogLevel(level);
    CFGAGENT_LOG(ours, "%1", text);
  };
}

}  // namespace CfgAgent
