// Runs the switching vertical's queries on the configuration agent's
// command socket; a class of its own so that a test can stand in for the
// agent.
#pragma once

#include <string>
#include <vector>

namespace ozn::exporter {

// One command on the configuration agent's socket: true with its reply text.
bool QueryRealizerdCli(const std::vector<std::string>& args, size_t count, std::string& reply);

class LogicalExporterUtil {
 public:
  virtual ~LogicalExporterUtil() = default;
  virtual bool RunCliCommand(const std::vector<std::string>& args, size_t count, std::string& reply) {
    return QueryRealizerdCli(args, count, reply);
  }
};

}  // namespace ozn::exporter
