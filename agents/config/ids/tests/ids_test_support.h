// What the IDS tests share: store rows of the five IDS object types, gzip
// data, and the stand-in engine (a Python program on a Unix socket of the
// test's temporary directory).
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/intrusive_ptr.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_contextprofile.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_host.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_ids_signatures.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"
#include "talvor/ozn/velkdb/velkdb_types.pb.h"

namespace CfgAgent::testing {

namespace v = talvor::ozn::velkdb;

// A file that cannot be opened gives an empty string and no error, so a log that does not exist
// yet reads as no requests.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string Gzip(const std::string& text) {
  z_stream stream{};
  // Window bits 31 are 15 + 16: the largest window, with 16 added to ask zlib for a gzip header
  // and trailer instead of its own wrapper.
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer is sized from deflateBound so that one deflate call with Z_FINISH can take all the
  // input. Anything but Z_STREAM_END below means the output is incomplete.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cuts the unused tail, since the buffer was sized for the worst case.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Profile n's UUID text and row.
inline std::string ProfileName(uint64_t n) { return UuidHalvesToString(0x1000 + n, n); }

// The row key and the id in the message use the same halves as ProfileName, so the three agree: n
// = 3 gives left 0x1003 and right 3. The refs go in as one string value of one attribute, whatever
// they contain.
inline VelkDBUpdateMsg ProfileRow(uint64_t n, const std::string& refs, uint32_t op = OPERATION_UPDATE,
                                  const std::string& key = "IDS") {
  v::ContextProfileMsg m;
  m.mutable_id()->set_left(0x1000 + n);
  m.mutable_id()->set_right(n);
  auto* attr = m.add_attribute();
  attr->set_context_attribute_key(key);
  attr->add_value()->set_str_value(refs);
  return {v::CONTEXT_PROFILE, SerializeUuid(0x1000 + n, n), op, 0, m.SerializeAsString()};
}

// One number fills both halves of the id, in the message and in the row key alike, so rows with
// the same id address the same object.
inline VelkDBUpdateMsg HostRow(uint64_t id, int mode, uint32_t op = OPERATION_UPDATE) {
  v::DrammClusterHostConfigMsg m;
  m.mutable_id()->set_left(id);
  m.mutable_id()->set_right(id);
  m.set_ids_mode(static_cast<v::DrammClusterHostConfigMsg::StatusMode>(mode));
  return {v::DRAMM_CLUSTER_HOST_CONFIG, SerializeUuid(id, id), op, 0, m.SerializeAsString()};
}

// The key is fixed, so a later barrier replaces an earlier one under the same key and differs only
// in its number.
inline VelkDBUpdateMsg BarrierRow(uint64_t number) {
  v::BarrierMsg m;
  m.set_desired_state_version(number);
  return {v::BARRIER, SerializeUuid(0, 1), OPERATION_UPDATE, 0, m.SerializeAsString()};
}

// Keyed apart from the barrier row, which has 1 in the right half.
inline VelkDBUpdateMsg SyslogRow(bool enabled) {
  v::GlobalConfigMsg m;
  m.mutable_ids_global_config()->set_global_idsevents_mode_enabled(enabled);
  return {v::GLOBAL_CONFIG, SerializeUuid(0, 2), OPERATION_UPDATE, 0, m.SerializeAsString()};
}

// The gzip data as given (not compressed here).
inline VelkDBUpdateMsg SignaturesRow(const std::string& gzip, const std::string& classification = "",
                                     uint32_t op = OPERATION_UPDATE) {
  v::IdsSignaturesMsg m;
  m.mutable_id()->set_left(9);
  m.mutable_id()->set_right(9);
  // An empty argument leaves its field unset in the message instead of storing an empty value.
  if (!gzip.empty()) m.set_signature_file(gzip);
  if (!classification.empty()) m.set_classification_config_file(classification);
  return {v::IDS_SIGNATURES, SerializeUuid(9, 9), op, 0, m.SerializeAsString()};
}

// A signature list entry with the rule text in base64 (done by python's
// encoder in the files that need it; here the tests' own texts are plain
// ASCII and their base64 is given by the caller).
struct Sig {
  uint32_t sid;
  uint32_t rev;
  std::string base64;
};
// Writes a JSON array; an empty list gives "[]". The base64 goes in unescaped, which works because
// its alphabet has neither quotes nor backslashes.
inline std::string SignatureList(const std::vector<Sig>& sigs) {
  std::string text = "[";
  for (const Sig& s : sigs) {
    // Anything beyond the opening bracket means an entry is already there and needs a separator.
    if (text.size() > 1) text += ", ";
    text += "{\"sid\": " + std::to_string(s.sid) + ", \"rev\": " + std::to_string(s.rev) + ", \"signature\": \"" +
            s.base64 + "\"}";
  }
  return text + "]";
}

// The stand-in engine on dir/engine.sock; its requests, one per line, in
// dir/requests.log.
class EngineDouble {
 public:
  // Only works out the paths; nothing runs until Start. The log name does not depend on the socket
  // name, so two doubles in one directory share a log.
  explicit EngineDouble(const ozn::testing::TempDir& dir, std::vector<std::string> extra = {},
                        const std::string& name = "engine.sock")
      : socket_(dir.file(name)), log_(dir.file("requests.log")), extra_(std::move(extra)) {}

  // True only when the process started and its "ready" was seen within 20 seconds, so a test
  // should check it before connecting. Call Stop before starting again: the new process object is
  // made before the assignment destroys the old one.
  bool Start() {
    std::vector<std::string> argv = {"python3", IDS_ENGINE_DOUBLE, socket_, log_};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    process_ = std::make_unique<ozn::testing::Subprocess>(argv);
    return process_->started() && process_->WaitForOutput("ready", std::chrono::seconds(20));
  }
  // Drops the process but keeps the paths and extra arguments, so Start can be called again.
  void Stop() { process_.reset(); }
  const std::string& socket() const { return socket_; }
  const std::string& log() const { return log_; }
  // Reads the whole log afresh on each call, so requests logged in the meantime show up in the
  // next call.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string socket_;
  std::string log_;
  std::vector<std::string> extra_;
  std::unique_ptr<ozn::testing::Subprocess> process_;
};

}  // namespace CfgAgent::testing
