// The write requests of a client stream, checked as the service checks
// them: handed over, the puts' bodies move into the builder; lent, they are
// copied. Both must give the same status and queue the same bodies, and the
// log must keep the request as it came.
// Input: a byte choosing the request (even Put, odd Modify), then its wire
// form.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/logging/logger.h"
#include "store/server/db_access.h"
#include "store/server/schema.h"
#include "store/server/store_core.h"
#include "store/server/updates_builder.h"
#include "store/server/vdb_registry.h"
#include "store/server/write_requests.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace {

using namespace ozn::velkdb;
namespace msg = talvor::ozn::velkdb;

constexpr const char* kTypes[] = {"talvor.ozn.storetest.SwitchMsg", "talvor.ozn.storetest.PortMsg",
                                  "talvor.ozn.storetest.StatusMsg"};

struct Store {
  Store() : schema(OZN_STORE_FIXTURE_SET, "talvor.ozn.storetest"), db(nullptr) {
    ozn::Logger::logLevel = ozn::OZN_FATAL;
    char dir[] = "/tmp/ozn-write-requests-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr || !db.Open(std::string(dir) + "/db").ok()) std::abort();
    core = std::make_unique<StoreCore>(schema, db, kDefaultTxnLogSize, nullptr);
    vdbs = std::make_unique<VDbRegistry>(schema, db, *core);
    if (!core->Recover().ok() || !vdbs->Init().ok()) std::abort();
  }

  // The status, the log's units and every queued body by type.
  struct Outcome {
    int32_t code = 0;
    std::vector<std::string> units;
    std::vector<std::string> bodies;
    bool operator==(const Outcome&) const = default;
  };
  Outcome Run(google::protobuf::Message& request, bool owned) {
    VelkDbUpdateLog::Transaction txn(schema, "controller", 1);
    UpdatesBuilder builder(schema, db);
    WriteContext context{schema, *vdbs, "controller", txn, builder};
    bool sync = false;
    Outcome out;
    out.code = (owned ? PreprocessOwnedWrites(context, {&request}, sync)
                      : PreprocessWrites(context, {&request}, sync))
                   .code;
    out.units = txn.request_units;
    for (const char* type : kTypes) {
      for (const auto& [id, entries] : builder.QueuedOf(type)) {
        for (const auto& entry : entries) out.bodies.push_back(id + '\0' + entry->body);
      }
    }
    return out;
  }

  Schema schema;
  DbAccess db;
  std::unique_ptr<StoreCore> core;
  std::unique_ptr<VDbRegistry> vdbs;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Store* store = new Store;
  if (size == 0) return 0;
  std::unique_ptr<google::protobuf::Message> request;
  if (data[0] % 2 == 0) {
    request = std::make_unique<msg::PutRequestMsg>();
  } else {
    request = std::make_unique<msg::ModifyRequestMsg>();
  }
  if (!request->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  std::unique_ptr<google::protobuf::Message> lent(request->New());
  lent->CopyFrom(*request);
  const Store::Outcome copied = store->Run(*lent, false);
  const Store::Outcome moved = store->Run(*request, true);
  if (!(copied == moved)) __builtin_trap();
  return 0;
}
