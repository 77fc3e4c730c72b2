// Runs the switching vertical's queries on the configuration agent's
// command socket; a class of its own so that a test can stand in for the
// agent.
#pragma once

#include <string>
#include <vector>

#include "exporter/verticals/tools/exporter_tools.h"

namespace ozn::exporter {

class LogicalExporterUtil {
 public:
  virtual ~LogicalExporterUtil() = default;
  virtual bool RunCliCommand(const std::vector<std::string>& args, size_t count, std::string& reply) {
    std::vector<const char*> words;
    for (size_t i = 0; i < count && i < args.size(); ++i) words.push_back(args[i].c_str());
    return QueryRealizerdCli(words.data(), static_cast<int32_t>(words.size()), reply);
  }
};

}  // namespace ozn::exporter
