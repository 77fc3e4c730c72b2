// What a vertical fills during a statistics pull: one store per target,
// found or created under a collection key, refused for keys that the pull's
// error store has marked. The concrete factories encode what was collected
// as absolute values (ProtoStoreFactoryImpl) or as growth (DiffStoreFactoryImpl).
#pragma once

#include <memory>
#include <string>

#include "exporter/aggsvc/stores/target_stats_store.h"

namespace talvor::ozn::agg_service::messaging {
class StatsResponseMsg;
}

namespace ozn::exporter {

using StatsResponseMsg = talvor::ozn::agg_service::messaging::StatsResponseMsg;

// Declared and not defined here: this header only passes these two types around behind shared_ptr.
// Code that calls through a pointer from GetErrorStore() needs the full type from the error
// store's own header.
class IErrorStore;
class ErrorStoreImpl;

// The two overloads look under two kinds of key, type with parent or stat type with parent id, so
// the same target id asked for through both gives two separate stores.
class IStatsStoreFactory {
 public:
  // Null means: skip this target.
  virtual std::shared_ptr<ITargetStatsStore> GetTargetStatsStore(const std::string& target_id,
                                                                 const std::string& target_type,
                                                                 const std::string& parent_id,
                                                                 const std::string& parent_type) = 0;
  virtual std::shared_ptr<ITargetStatsStore> GetTargetStatsStore(int32_t stat_type, const std::string& target_id,
                                                                 const std::string& parent_id) = 0;
  // Marks set here take effect on later GetTargetStatsStore calls, including for targets whose
  // store was already handed out, so a vertical must check for null on each call.
  virtual std::shared_ptr<IErrorStore> GetErrorStore() = 0;
  virtual ~IStatsStoreFactory() = default;
};

class IStatsResponseEncoder {
 public:
  // False means no usable answer was built. DiffStoreFactoryImpl, for one, returns it when no
  // earlier pull has been moved aside to compare with.
  virtual bool EncodeResponse(StatsResponseMsg* out) = 0;
  virtual ~IStatsResponseEncoder() = default;
};

// Shares lookup and refusal between the concrete factories and leaves EncodeResponse pure, so it
// cannot be instantiated itself.
class StatsStoreFactoryImpl : public IStatsStoreFactory, public IStatsResponseEncoder {
 public:
  StatsStoreFactoryImpl();
  ~StatsStoreFactoryImpl() override;

  std::shared_ptr<ITargetStatsStore> GetTargetStatsStore(const std::string& target_id,
                                                         const std::string& target_type,
                                                         const std::string& parent_id,
                                                         const std::string& parent_type) override;
  std::shared_ptr<ITargetStatsStore> GetTargetStatsStore(int32_t stat_type, const std::string& target_id,
                                                         const std::string& parent_id) override;
  std::shared_ptr<IErrorStore> GetErrorStore() override;

  // Hands out the member by reference: if the factory puts another map in place, the reference
  // follows it. Copy the shared_ptr to hold on to one pull's map.
  const std::shared_ptr<StatsCollMap>& CurStatsMap() const { return curStatsMap; }
  const std::shared_ptr<StatsCollMapNew>& CurStatsMapNew() const { return curStatsMapNew; }

 protected:
  // A pull's targets are split over both maps, so an encoder has to walk the two of them to send
  // everything.
  std::shared_ptr<StatsCollMap> curStatsMap;
  std::shared_ptr<StatsCollMapNew> curStatsMapNew;
  std::shared_ptr<ErrorStoreImpl> errorStore;

 private:
  std::shared_ptr<TargetStoreColl> FindTargetStoreColl(const std::string& target_type,
                                                       const std::string& parent_id,
                                                       const std::string& parent_type);
  std::shared_ptr<TargetStoreColl> FindTargetStoreColl(int32_t stat_type, const std::string& parent_id);
  // Static, as is the next one: they work on the collection passed in and see neither the maps nor
  // the error marks.
  static std::shared_ptr<ITargetStatsStore> FindTargetStore(const std::string& target_id,
                                                            const std::shared_ptr<TargetStoreColl>& coll);
  static std::shared_ptr<ITargetStatsStore> FindOrAddTargetStore(const std::string& target_id,
                                                                  const std::shared_ptr<TargetStoreColl>& coll);
};

}  // namespace ozn::exporter
