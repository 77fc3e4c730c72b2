// Endpoint texts: any text parses, its parts are views into the endpoint's
// own text, and copies and moves keep parts that view their own copy.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "rpc/net/endpoint.h"

namespace {

void CheckInside(const ozn::net::Endpoint& e, boost::string_ref part) {
  if (part.empty()) return;
  const char* begin = e.url().data();
  const char* end = begin + e.url().size();
  if (part.data() < begin || part.data() + part.size() > end) std::abort();
}

void Check(const ozn::net::Endpoint& e) {
  CheckInside(e, e.scheme());
  CheckInside(e, e.authority());
  CheckInside(e, e.host());
  CheckInside(e, e.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ozn::net::Endpoint endpoint(text);
  if (endpoint.url() != text) std::abort();
  Check(endpoint);
  ozn::net::Endpoint copy(endpoint);
  Check(copy);
  if (copy != endpoint || copy.port() != endpoint.port() || copy.host() != endpoint.host() ||
      copy.path() != endpoint.path() || copy.scheme() != endpoint.scheme()) {
    std::abort();
  }
  ozn::net::Endpoint moved(std::move(copy));
  Check(moved);
  if (moved.path() != endpoint.path() || moved.host() != endpoint.host()) std::abort();
  return 0;
}
