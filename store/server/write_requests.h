// Checking the items of write requests and queueing them on a transaction's
// update builder. The first failing item ends the whole request: the caller
// then applies nothing of it. Texts are what the writing client receives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/message.h>

#include "store/server/object.h"
#include "store/server/update_log.h"
#include "store/server/updates_builder.h"

namespace ozn::velkdb {

class Schema;
class VDbRegistry;

// One message per object type into which the checks decode bodies to find
// their keys. Kept by the server across transactions, it spares each
// transaction making and freeing its own; a new schema drops them all. Its
// messages come from the schema's pools: it goes before the schema does.
class BodyDecoders {
 public:
  struct Decoder {
    std::unique_ptr<google::protobuf::Message> message;  // null: no such type
    bool check_required = false;
  };

  // The entry stays where it is until the schema changes.
  Decoder& For(const Schema& schema, const std::string& type);

 private:
  std::unordered_map<std::string, Decoder> decoders_;
  uint64_t loads_ = 0;
};

struct WriteContext {
  const Schema& schema;
  const VDbRegistry& vdbs;
  std::string client_id;
  VelkDbUpdateLog::Transaction& txn;
  UpdatesBuilder& builder;
  // The server's own flushes (VDb deletion, ephemeral wiping) skip the
  // write-permission check.
  bool flush_without_permission = false;
  // Kept by the caller; without, the transaction makes its own.
  BodyDecoders* decoders = nullptr;
};

// `requests` are request messages of one type (Put, Delete, Flush, Copy,
// FlushByBlockId, Patch or Modify); each is added to the transaction's log record.
// `sync` gets the first message's sync flag.
Status PreprocessWrites(WriteContext& context, const std::vector<const google::protobuf::Message*>& requests,
                        bool& sync);
// The same over requests the caller gives up: the bodies of their puts move
// into the builder (a large transaction's are megabytes). The requests are
// to be discarded after.
Status PreprocessOwnedWrites(WriteContext& context, const std::vector<google::protobuf::Message*>& requests,
                             bool& sync);

// Every occurrence of field `number` in the encoded message `bytes`, tag
// included, in order (decoding them alone gives that field as decoding the
// whole gives it); false when `bytes` is not well formed at its top level.
bool FieldOccurrences(const std::string& bytes, int number, std::string* out);

// Client certificate check: `digest` must equal the one registered for the
// client id.
Status CheckClientCertificate(const std::unordered_map<std::string, std::string>& certificates,
                              const std::string& client_id, const std::string& digest);

}  // namespace ozn::velkdb
