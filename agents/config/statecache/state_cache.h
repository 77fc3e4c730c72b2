// Holder of the three tables; start-up builds exactly one and hands the
// tables to the dispatcher and the applications.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "agents/config/statecache/config_table.h"
#include "agents/config/statecache/l2_table.h"
#include "agents/config/statecache/l3_table.h"
#include "common/core/ref_counted.h"

namespace CfgAgent {

class StateCache : public ozn::RefCounted<StateCache, ozn::IRefCountable> {
 public:
  StateCache()
      : configTable_(new StateCacheConfigTable), l2Table_(new StateCacheL2Table), l3Table_(new StateCacheL3Table) {}
  ~StateCache() override {
    configTable_.reset();
    l2Table_.reset();
    l3Table_.reset();
  }

  // No reference is taken: the caller takes its own where it keeps one.
  StateCacheConfigTable* GetConfigTable() const { return configTable_.get(); }
  StateCacheL2Table* GetL2Table() const { return l2Table_.get(); }
  StateCacheL3Table* GetL3Table() const { return l3Table_.get(); }

 private:
  boost::intrusive_ptr<StateCacheConfigTable> configTable_;
  boost::intrusive_ptr<StateCacheL2Table> l2Table_;
  boost::intrusive_ptr<StateCacheL3Table> l3Table_;
};

}  // namespace CfgAgent
