// Commits single-object transactions with a synchronous write until killed,
// printing "ack <txn id> <object name>" after each commit returns.
//   store_server_crash_child <db dir> <max log bytes> [<file size limit>]
// With a file size limit (set once the database is open), writes fail with
// an I/O error once the database's log reaches it; the process logs to
// stdout, and "teardown ran" there means static teardown ran at its end.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/logging/logger.h"

#include "store/server/schema.h"
#include "store/server/store_core.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

using namespace ozn::velkdb;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <db dir> <max log bytes> [<file size limit>]\n", argv[0]);
    return 2;
  }
  Schema schema(OZN_STORE_FIXTURE_SET, "talvor.ozn.storetest");
  DbAccess db(nullptr);
  if (!schema.loaded() || !db.Open(argv[1]).ok()) return 3;
  if (argc == 4) {
    oznLogConsoleOutput = true;
    std::atexit([] {
      std::printf("teardown ran\n");
      std::fflush(stdout);
    });
    // A write past the limit then fails with EFBIG instead of a signal.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = std::strtoull(argv[3], nullptr, 10);
    const rlimit fsize{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) return 6;
  }
  StoreCore core(schema, db, std::strtoull(argv[2], nullptr, 10), nullptr);
  if (!core.Recover().ok()) return 4;
  const std::string type = "talvor.ozn.storetest.SwitchMsg";
  for (;;) {
    uint64_t id = 0;
    core.GetNextTxnId(&id);
    std::string name = "sw-" + std::to_string(id);
    auto object = schema.NewMessage(type);
    object->GetReflection()->SetString(object.get(), object->GetDescriptor()->FindFieldByName("name"), name);
    std::string body = object->SerializeAsString();
    VelkDbUpdateLog::Transaction txn(schema, "controller", id);
    talvor::ozn::velkdb::PutRequestMsg request;
    request.add_put()->mutable_object()->set_object_body(body);
    VelkDbUpdateLog::AddRequest(txn, request);
    UpdatesBuilder builder(schema, db);
    builder.BuildPut(type, name, body, {kMainVDb});
    ObjectChanges updated, deleted;
    Status status = core.CommitTransaction(true, builder, txn, nullptr, updated, deleted);
    if (!status.ok()) {
      std::fprintf(stderr, "commit %lu failed: %s\n", static_cast<unsigned long>(id), status.message.c_str());
      return 5;
    }
    std::printf("ack %lu %s\n", static_cast<unsigned long>(id), name.c_str());
    std::fflush(stdout);
  }
}
