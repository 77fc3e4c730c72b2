// The statements of the store's read requests as a client sends them: the
// first byte picks the request (0 Query, 1 Monitor, 2 ConfigureMonitor),
// the rest is its wire form. They are checked and run against a small store
// of the read fixture schema; any bytes give a status, never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>

#include "common/logging/logger.h"
#include "common/metrics/registry.h"
#include "store/server/db_access.h"
#include "store/server/schema.h"
#include "store/server/updates_builder.h"
#include "store/server/write_requests.h"
#include "store/service/monitors.h"
#include "store/service/read_service.h"
#include "store/service/velkdb_server.h"

namespace {

using namespace ozn::velkdb;
namespace msg = talvor::ozn::velkdb;

constexpr char kClient[] = "admin";

// A store with a section, rules of each field kind and a note.
struct Store {
  Store() : schema(OZN_STORE_READ_SET, "talvor.ozn.readtest"), db(&registry) {
    // Refusals log; millions of them would only slow the search.
    ozn::Logger::logLevel = ozn::OZN_FATAL;
    // mkdtemp overwrites the X characters in place, so the path has to be a writable array. Each
    // process gets a directory of its own, and parallel fuzzing processes never open the same
    // database.
    char dir[] = "/tmp/ozn-statements-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr || !db.Open(std::string(dir) + "/db").ok()) std::abort();
    server = std::make_unique<VelkDbServer>(schema, db, kDefaultTxnLogSize, registry, certificates, true, 65535);
    // r1 sets scalar, enum, repeated and nested fields while r2 leaves most of them out, so a
    // statement meets both present and absent values. Both rules carry the tag 'b' and only r1 has
    // 'a', which lets a condition on tags match two, one or no objects.
    const char* objects[][2] = {
        {"talvor.ozn.readtest.SectionMsg", "name: 's1' order: 1"},
        {"talvor.ozn.readtest.RuleMsg",
         "name: 'r1' section: 's1' priority: 5 level: HIGH tags: 'a' tags: 'b' "
         "inner { label: 'x' pair { left: 1 right: 2 } code: 7 } pairs { left: 3 } weight: 0.5"},
        {"talvor.ozn.readtest.RuleMsg", "name: 'r2' section: 's1' priority: 9 level: LOW tags: 'b'"},
        {"talvor.ozn.readtest.NoteMsg", "id: 'n1' rule: 'r1' text: 'hello'"},
    };
    msg::PutRequestMsg put;
    for (const auto& [type, text] : objects) {
      auto object = schema.NewMessage(type);
      if (!object || !google::protobuf::TextFormat::ParseFromString(text, object.get())) std::abort();
      msg::TypedObjectMsg* typed = put.add_put()->mutable_object();
      schema.SetObjectType(type, typed);
      typed->set_object_body(object->SerializeAsString());
    }
    uint64_t txn_id = 0;
    // The id comes first because the log transaction is constructed with it.
    if (!server->core().GetNextTxnId(&txn_id)) std::abort();
    VelkDbUpdateLog::Transaction txn(schema, kClient, txn_id);
    UpdatesBuilder builder(schema, db);
    WriteContext context{schema, server->vdbs(), kClient, txn, builder};
    bool sync = false;
    // PreprocessWrites works through the context, which refers to txn and builder, and
    // CommitTransaction then takes those same two objects, so the order is fixed. A failure
    // aborts: with an empty store the fuzzer would keep running but hardly get past the lookup of
    // objects.
    ObjectChanges updated, deleted;
    if (!PreprocessWrites(context, {&put}, sync).ok() ||
        !server->core().CommitTransaction(false, builder, txn, nullptr, updated, deleted).ok()) {
      std::abort();
    }
  }

  // Members are built in this order and destroyed in reverse. The registry precedes the database
  // that holds its address, and the server comes last because it is constructed from all the
  // others.
  ozn::metrics::MetricRegistry registry;
  Schema schema;
  DbAccess db;
  ClientCertificateMap certificates;
  std::unique_ptr<VelkDbServer> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the life of the process, since opening a database for
  // each input would take most of the run time. It is never deleted, so no destructor runs at
  // exit.
  static Store* store = new Store;
  // An empty input has no selector byte, and size - 1 would wrap around.
  if (size == 0) return 0;
  const void* body = data + 1;
  const int length = static_cast<int>(size - 1);
  // The remainder gives every byte value a request: 0, 3 and 255 pick Query, 7 picks Monitor, 8
  // picks ConfigureMonitor.
  switch (data[0] % 3) {
    case 0: {
      msg::QueryRequestMsg request;
      if (!request.ParseFromArray(body, length)) return 0;
      std::vector<msg::QueryResponseMsg> responses;
      store->server->reads().RunQuery(kClient, request, kMainVDb, responses);
      break;
    }
    case 1: {
      msg::MonitorRequestMsg request;
      if (!request.ParseFromArray(body, length)) return 0;
      MonitorStatementEntries entries;
      InitialClauses initial;
      // The status is dropped here and in the other cases because a refusal is a valid outcome; a
      // finding is a crash or a sanitizer report.
      store->server->monitors().AddMonitorStatements(kClient, "fuzz", kMainVDb, request.statement(), {}, entries,
                                                     initial);
      break;
    }
    default: {
      msg::ConfigureMonitorRequestMsg request;
      if (!request.ParseFromArray(body, length)) return 0;
      WhereUpdates updates;
      // The result is not looked at before the added statements are validated, so an input with
      // bad updates still reaches the second check.
      store->server->reads().statements().DecodeMonitorWhereUpdates(kClient, request.update_statement(), updates);
      MonitorStatementEntries entries;
      store->server->monitors().ValidateMonitorStatements(kClient, "fuzz", request.add_statement(), entries);
      break;
    }
  }
  return 0;
}
