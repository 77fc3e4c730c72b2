// A filter on a test host with a host filter record behind its glue, so
// that what the conversion layer tells the host (rules configured or not)
// can be read back.
#pragma once

#include <cstring>

#include "engine_fixture.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo::testing {

class HostFilterFixture : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    strcpy(host_.name, "nic-1");
    glue_->host = &host_;
  }
  void TearDown() override {
    glue_->host = nullptr;
    EngineFixture::TearDown();
  }
  LumoPktfilFilter host_{};
};

}  // namespace lumo::testing
