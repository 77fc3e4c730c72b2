// A host whose one filter carries a logical switch port, as the load
// balancer's filter layer tells it: services configured on that port are
// applied to the filter.
#pragma once

#include "engine_fixture.h"
#include "lb_support.h"

namespace lumo::testing {

class LbFilterFixture : public EngineFixture {
 protected:
  explicit LbFilterFixture(const l4lb_uuid& port) { port_ = port; }
  void SetUp() override {
    EngineFixture::SetUp();
    carrier = kif();
    pflb_set_filter_layer(&LbFilterFixture::ByLsp, nullptr);
  }
  void TearDown() override {
    pflb_set_filter_layer(nullptr, nullptr);
    carrier = nullptr;
    EngineFixture::TearDown();
  }

 public:
  // The interface that carries the port; a test may hand it to another.
  static inline pfi_kif* carrier = nullptr;

 private:
  static uint32_t ByLsp(l4lb_lbs* lbs, const char* id, pflb_lsp_add_fn add) {
    if (id != LbUuidText(port_)) return kLbNoFilter;
    return add(&lbs->lsp_configured, id, carrier) == 0 ? 0 : kLbFailure;
  }
  static inline l4lb_uuid port_{};
};

}  // namespace lumo::testing
