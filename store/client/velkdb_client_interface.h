// What an agent holds of its store client: writes, monitors, reads and VDb
// calls on one logical connection to the configuration store. Every call is
// asynchronous; results reach the given callbacks on the RPC dispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rpc/core/status.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::velkdb {

using ObjectType = talvor::ozn::velkdb::ObjectType;
using MonitorUpdateMsg = talvor::ozn::velkdb::MonitorUpdateMsg;
using MonitorStatementMsg = talvor::ozn::velkdb::MonitorStatementMsg;
using MonitorStatementUpdateMsg = talvor::ozn::velkdb::MonitorStatementUpdateMsg;
using ModifyRequestMsg = talvor::ozn::velkdb::ModifyRequestMsg;
using ObjectRequestMsg = talvor::ozn::velkdb::ObjectRequestMsg;
using TypedObjectMsg = talvor::ozn::velkdb::TypedObjectMsg;
using StatementMsg = talvor::ozn::velkdb::StatementMsg;
using VDbMsg = talvor::ozn::velkdb::VDbMsg;

class VelkDbClientInterface {
 public:
  using UpdateCallback = std::function<void(const MonitorUpdateMsg&)>;
  using TransactionEndCallback = std::function<void()>;
  using ChannelStatusCallback = std::function<void(bool)>;
  using SchemaVersionCallback = std::function<void(const std::string&, const rpc::Status&)>;
  using DoneCallback = std::function<void()>;
  // Told how a batch ended: SUCCESS once the server accepted it (a refusal
  // for good ends the process, Modify's and this alike).
  using StatusDoneCallback = std::function<void(const rpc::Status&)>;
  using ObjectsCallback = std::function<void(const std::vector<TypedObjectMsg>&, const rpc::Status&)>;
  using CreateVDbCallback = std::function<void(uint32_t, const rpc::Status&)>;
  using StatusCallback = std::function<void(const rpc::Status&)>;
  using VDbIdCallback = std::function<void(const std::vector<VDbMsg>&, const rpc::Status&)>;
  using EchoCallback = std::function<void(const std::string&, const rpc::Status&)>;

  virtual ~VelkDbClientInterface() = default;

  virtual bool RegisterMonitorCallback(uint32_t module_id, const UpdateCallback& on_update,
                                       const TransactionEndCallback& on_transaction_end, uint16_t vdb_id) = 0;
  virtual void AddChannelStatusCallback(const ChannelStatusCallback& cb) = 0;
  virtual bool AddMonitorSession(uint16_t vdb_id) = 0;
  virtual bool RemoveMonitorSession(uint16_t vdb_id) = 0;
  virtual bool EnableMonitorSessionCreation() = 0;
  virtual bool ConfigureMonitor(const std::vector<MonitorStatementMsg>& add,
                                const std::vector<MonitorStatementMsg>& remove, uint32_t module_id,
                                uint16_t vdb_id) = 0;
  virtual bool UpdateMonitor(const std::vector<MonitorStatementUpdateMsg>& updates, uint16_t vdb_id) = 0;
  virtual bool GetServerSchemaVersion(const SchemaVersionCallback& cb) = 0;
  // `done` runs once the server accepted the batch that carries it.
  virtual void Modify(const std::vector<ModifyRequestMsg>& requests, const DoneCallback& done) = 0;
  virtual bool Get(const std::vector<ObjectRequestMsg>& requests, const ObjectsCallback& cb, uint16_t vdb_id) = 0;
  virtual bool Query(const StatementMsg& statement, const ObjectsCallback& cb, uint16_t vdb_id) = 0;
  virtual bool CreateVDb(const std::string& vdb_name, const CreateVDbCallback& cb) = 0;
  virtual bool DeleteVDb(const std::string& vdb_name, const StatusCallback& cb, uint16_t vdb_id) = 0;
  virtual bool GetVDbId(const std::string& vdb_name, const VDbIdCallback& cb) = 0;
  virtual bool Echo(const std::string& text, const EchoCallback& cb) = 0;
  virtual void Start() = 0;
  // As Modify, with `done` told the status the batch ended with.
  virtual void ModifyWithStatus(const std::vector<ModifyRequestMsg>& requests, const StatusDoneCallback& done) = 0;
};

}  // namespace ozn::velkdb
