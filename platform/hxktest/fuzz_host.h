// The host a fuzz target keeps for its whole process: a fresh root, panics
// trapped, the build's modules loaded in order. What fails while it is made
// ends the run, and so does a panic of the platform afterwards (a broken
// rule is a finding like a crash). Header only: fuzz targets link no gtest.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/hxk/host.h"

namespace hxk::testing {

struct FuzzHostBase {
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;

  // `tag` names the root ("/tmp/<tag>-XXXXXX"); `exportRoot` also makes it
  // $HXK_ROOT, where the process's device and tool paths look.
  void Start(const char* tag, bool manualClock, std::initializer_list<const char*> modules,
             bool exportRoot = true) {
    std::string dir = std::string("/tmp/") + tag + "-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) Fail("no root directory");
    if (exportRoot) setenv("HXK_ROOT", dir.c_str(), 1);
    hxk::HostConfig c;
    c.name = "fuzz";
    c.root = dir;
    c.manualClock = manualClock;
    c.trapPanics = true;
    c.seed = 1;
    c.modulePath = {HXK_MODULE_DIR};
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    for (const char* m : modules) Load(m);
  }
  void Load(const char* module, const std::vector<std::string>& params = {}) {
    std::string error;
    if (host->load(module, params, &error) != HXK_OK) Fail((std::string("loading ") + module + ": " + error).c_str());
  }
  void CheckPanics() {
    for (const std::string& p : host->takePanics()) {
      std::fprintf(stderr, "platform panic: %s\n", p.c_str());
      std::abort();
    }
  }
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "fuzz host: %s\n", what);
    std::abort();
  }
};

}  // namespace hxk::testing
