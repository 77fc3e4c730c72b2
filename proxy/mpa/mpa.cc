#include "proxy/mpa/mpa.h"

#include <cstdio>

#include "proxy/mpa/mpa_log.h"

namespace ozn::mpa {

namespace {
constexpr int kMpaBuild = 1;
}  // namespace

// The engine that will take these is not built yet.
MPA::MPA(AsioOznProvider&, std::shared_ptr<UAconnection>, std::string, std::unique_ptr<ForwardingFrontendProvider>*,
         std::shared_ptr<VozConfigManager>, int, std::string) {}

bool MPA::Init(const std::string& endpoint, bool print_build) {
  if (print_build) {
    std::printf("MPA build: %d\n", kMpaBuild);
    std::fflush(stdout);
    return true;
  }
  endpoint_ = endpoint;
  return true;
}

void MPA::Start() {}

void MPA::Stop() {}

}  // namespace ozn::mpa
