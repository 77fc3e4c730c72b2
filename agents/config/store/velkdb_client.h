// The agent's store client, first form: it holds the store client library's
// connection to the configuration store (client id "cfg-agent") and writes
// the agent's runtime state there from a queue of its own, so a writer never
// waits for the store. Following the store (monitors, the decoder and the
// batches it puts on the dispatcher queue) joins it with the decoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "agents/config/dispatch/component.h"
#include "agents/config/runtime/msg_queue.h"
#include "common/core/ref_counted.h"
#include "rpc/core/status.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn {
class AsioOznProvider;
namespace velkdb {
class VelkDbClient;
class VelkDbClientInterface;
}  // namespace velkdb
}  // namespace ozn

namespace CfgAgent {

using DispatchQueue = MsgQueue<Batch>;
using ModifyRequestList = std::list<talvor::ozn::velkdb::ModifyRequestMsg>;
using WriteQueue = MsgQueue<ModifyRequestList>;

class VelkdbClient : public ozn::RefCounted<VelkdbClient, ozn::IRefCountable> {
 public:
  static constexpr const char* CLIENT_ID = "cfg-agent";
  static constexpr const char* STORE_ENDPOINT = "tcp://127.0.0.1:2480";
  using EchoCallback = std::function<void(const std::string&, const ozn::rpc::Status&)>;

  // Without a provider there is no store connection: the written lists stay
  // in the write queue (for tests of the writers).
  VelkdbClient(std::shared_ptr<DispatchQueue> queue, ozn::AsioOznProvider* provider);
  ~VelkdbClient() override;

  // Starts connecting without waiting and starts the writer loop.
  void Start();
  // Ends the writer loop; what is still queued is not written.
  void Stop();

  // Copies the list into the write queue; never waits for the store.
  void WriteModifyRequests(const ModifyRequestList& requests);
  // The writer loop (a work item): hands the queued lists to the store
  // client library in queue order.
  void WriteMessageList();

  bool Echo(const std::string& text, const EchoCallback& callback);
  // Steady-clock seconds of the last end of a store transaction; 0 before.
  int64_t GetLastUpdateTime() const { return lastUpdateTime_; }

  std::shared_ptr<ozn::velkdb::VelkDbClientInterface> GetClientInterface() const;
  const std::shared_ptr<WriteQueue>& GetWriteQueue() const { return writeQueue_; }
  const std::shared_ptr<DispatchQueue>& GetDispatchQueue() const { return queue_; }

 private:
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<WriteQueue> writeQueue_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> client_;
  std::atomic<int64_t> lastUpdateTime_{0};
};

}  // namespace CfgAgent
