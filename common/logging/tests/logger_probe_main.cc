// Loads the logger (whose start-up reads the environment) and reports the
// resulting threshold, so tests can check the start-up from outside.
#include <cstdio>

#include "common/logging/logger.h"

int main() {
  std::printf("level=%d\n", ozn::Logger::logLevel.load());
  return 0;
}
