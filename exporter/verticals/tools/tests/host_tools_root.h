// A host root for tests: the stand-in host tools under bin/ and sbin/ and
// the outputs they answer with in etc/tool-outputs.json; $HXK_ROOT points
// at it while the object lives.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/testing/temp_dir.h"

namespace ozn::exporter::testing {

struct ToolOutput {
  std::string out;
  int status = 0;
  bool hang = false;
  int repeat = 1;
};

class HostToolsRoot {
 public:
  HostToolsRoot() {
    if (const char* old = std::getenv("HXK_ROOT")) saved_ = old;
    ::setenv("HXK_ROOT", root_.path().c_str(), 1);
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "sbin");
    std::filesystem::create_directories(root_ / "etc");
    const std::string tools = HOST_TOOLS_DIR;
    std::filesystem::create_symlink(tools + "/sysprobe.py", root_ / "bin" / "sysprobe");
    for (const char* tool : {"memtally", "qevcfg-hxknic"}) {
      std::filesystem::create_symlink(tools + "/hosttool.py", root_ / "bin" / tool);
    }
    std::filesystem::create_symlink(tools + "/hosttool.py", root_ / "sbin" / "hostadmin");
  }
  ~HostToolsRoot() {
    if (saved_.empty()) {
      ::unsetenv("HXK_ROOT");
    } else {
      ::setenv("HXK_ROOT", saved_.c_str(), 1);
    }
  }
  HostToolsRoot(const HostToolsRoot&) = delete;
  HostToolsRoot& operator=(const HostToolsRoot&) = delete;

  // Replaces what the tools answer for each command line (tool name and
  // arguments); a command not listed answers with the shipped outputs.
  void Record(const std::map<std::string, ToolOutput>& outputs) const {
    std::string json = "{";
    for (const auto& [command, output] : outputs) {
      if (json.size() > 1) json += ",";
      json += Quoted(command) + ":{\"out\":" + Quoted(output.out) + ",\"status\":" + std::to_string(output.status) +
              ",\"repeat\":" + std::to_string(output.repeat) + ",\"hang\":" + (output.hang ? "true" : "false") + "}";
    }
    root_.Write("etc/tool-outputs.json", json + "}");
  }
  const ozn::testing::TempDir& dir() const { return root_; }

 private:
  static std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += char(c);
      } else if (c < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += char(c);
      }
    }
    return out + "\"";
  }

  ozn::testing::TempDir root_{"exnode-host"};
  std::string saved_;
};

}  // namespace ozn::exporter::testing
