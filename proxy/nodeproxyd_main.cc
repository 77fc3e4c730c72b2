// nodeproxyd: the node proxy.
#include <exception>

#include "proxy/proxy_log.h"
#include "proxy/start_proxy.h"

int main(int argc, char** argv) {
  // A std::exception thrown during the start or the run, such as ServeHealth's, ends the process
  // with status 1.
  try {
    return ozn::OznProxy::StartProxy(argc, argv);
  } catch (const std::exception& e) {
    PRX_LOG(ozn::OZN_FATAL).tag("errorCode:PRX0000").put("OZN Proxy failed to run: %s", e.what());
    return 1;
  }
}
