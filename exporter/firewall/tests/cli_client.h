// The tests' side of the exporter's command socket: serving it from this
// process, and one command asked over it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "jsonrpc.h"
#include "unixctl.h"
}

#include "exporter/core/common_cli_server.h"
#include "exporter/firewall/cli_server.h"
#include "exporter/firewall/fw_threads.h"

namespace ozn::exporter::firewall::clitest {

struct Answer {
  bool ok = false;
  std::string text;  // the reply, or the error
};

// The firewall commands served at `socket`, a stop that does not end the
// process; false when the socket does not answer.
inline bool ServeCommands(const std::string& socket) {
  CommonCliServer::SetSocketPath(socket);
  dfwRegisterCLI();
  CliServer::SetStopAction([] {});
  StartExporterCommonCli();
  for (int i = 0; i < 300; ++i) {
    jsonrpc* client = nullptr;
    if (CommonCliServer::GetInstance()->running() && unixctl_client_create(socket.c_str(), &client) == 0) {
      jsonrpc_close(client);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// words[0] is the command, the rest its arguments.
inline Answer Ask(const std::string& socket, const std::vector<std::string>& words) {
  Answer answer;
  jsonrpc* client = nullptr;
  if (unixctl_client_create(socket.c_str(), &client) != 0) {
    answer.text = "no connection";
    return answer;
  }
  std::vector<char*> args;
  for (size_t i = 1; i < words.size(); ++i) args.push_back(const_cast<char*>(words[i].c_str()));
  char* result = nullptr;
  char* error = nullptr;
  const int rc = unixctl_client_transact(client, words[0].c_str(), int(args.size()), args.data(), &result, &error);
  jsonrpc_close(client);
  answer.ok = rc == 0 && error == nullptr && result != nullptr;
  answer.text = answer.ok ? result : (error != nullptr ? error : "transport error");
  std::free(result);
  std::free(error);
  return answer;
}

}  // namespace ozn::exporter::firewall::clitest
