// store-server: the host's configuration store.
#include <exception>
#include <iostream>

#include "common/logging/logger.h"
#include "store/server/log.h"
#include "store/service/run_server.h"

// Runs the server and hands back its exit code; a standard exception that escapes is logged if
// logging is on, printed to stderr and becomes exit code 1.
int main(int argc, char** argv) {
  try {
    return ozn::velkdb::RunServer(argc, argv);
  } catch (const std::exception& e) {
    if (ozn::Logger::logLevel >= 1) {
      VKD_LOG(OZN_FATAL, "VKD0000").put("OZN VelkDB failed to run: %s", e.what());
    }
    std::cerr << "store-server: " << e.what() << std::endl;
    return 1;
  }
}
