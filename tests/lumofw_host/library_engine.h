// Library commands run straight into the firewall module's conversion layer
// of an in-process filter, and a printing hook that keeps what is printed.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_fixture.h"
#include "lumo2pf/lumo2pf.h"
#include "lumofw/command.h"
#include "lumofw/lumofw.h"

namespace lumo::testing {

class LibraryEngineTest : public EngineFixture {
 protected:
  void TearDown() override {
    FW_SetLibPrettyPrinting(nullptr, nullptr);
    EngineFixture::TearDown();
  }
  // Runs `cmd` as the module receives it; the reply is left in `body`.
  uint32_t Run(LumoFirewall::CLumoFWCmd& cmd, std::vector<uint8_t>& body) {
    body.assign(cmd.getMsgSize(), 0xcc);
    unsigned written = 0;
    EXPECT_TRUE(cmd.writeCmdBody(body.data(), unsigned(body.size()), &written, 0));
    uint32_t status = 0;
    LUMOToPFIoctl(glue_, uint32_t(cmd.getCommand()), body.data(), uint32_t(body.size()), &status);
    return status;
  }
  // From here on the library's printed text gathers in `printed_`.
  void CollectPrinted() { FW_SetLibPrettyPrinting(Collect, &printed_); }

  std::string printed_;

 private:
  static void Collect(void* context, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    *static_cast<std::string*>(context) += line;
  }
};

}  // namespace lumo::testing
