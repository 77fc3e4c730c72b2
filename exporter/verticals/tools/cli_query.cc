#include <cstdlib>
#include <mutex>
#include <vector>

extern "C" {
#include "jsonrpc.h"
#include "unixctl.h"
}

#include "exporter/verticals/tools/exporter_tools.h"

namespace ozn::exporter {
namespace {

std::mutex socketMutex;
std::string& RealizerdSocket() {
  static std::string path = kRealizerdCliSocket;
  return path;
}

}  // namespace

bool QueryCliSocket(const std::string& path, const char* const* vector, int32_t count, std::string& reply) {
  if (vector == nullptr || count < 1 || vector[0] == nullptr) return false;
  jsonrpc* client = nullptr;
  if (unixctl_client_create(path.c_str(), &client) != 0) return false;
  std::vector<char*> arguments;
  for (int32_t i = 1; i < count; ++i) arguments.push_back(const_cast<char*>(vector[i]));
  char* result = nullptr;
  char* error = nullptr;
  const int rc = unixctl_client_transact(client, vector[0], int(arguments.size()),
                                         arguments.empty() ? nullptr : arguments.data(), &result, &error);
  jsonrpc_close(client);
  // An error text wins over a result that came with it.
  const bool ok = rc == 0 && error == nullptr && result != nullptr;
  if (ok) reply = result;
  free(result);
  free(error);
  return ok;
}

bool QueryRealizerdCli(const char* const* vector, int32_t count, std::string& reply) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(socketMutex);
    path = RealizerdSocket();
  }
  return QueryCliSocket(path, vector, count, reply);
}

void SetRealizerdCliSocket(const std::string& path) {
  std::lock_guard<std::mutex> lock(socketMutex);
  RealizerdSocket() = path;
}

}  // namespace ozn::exporter
