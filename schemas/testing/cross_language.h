// Cross-language check of generated messages against python3-protobuf.
//
// C++ writes each message in binary and text form; the pure-Python runtime,
// from modules that protoc generates at test time, reads both, writes both
// back and prints its own text. The check expects the same bytes from either
// form, the same text, and the same message when C++ reads Python's bytes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

namespace ozn::schema_testing {

// Sets every field (two entries in repeated ones) to a value derived from its
// number, descending `depth` levels into nested messages (deeper ones are
// set but left empty).
void Fill(google::protobuf::Message& message, int depth = 3);

struct PythonPeerOptions {
  // Roots besides schemas/ under which protoc finds the files.
  std::vector<std::string> import_paths = {};
  // A Python file defining checks(module_for) -> list of failure texts, for
  // descriptor properties (options, defaults) read on the Python side.
  std::string checks_script = {};
};

// Generates the Python modules of `schema_files` (each message's file must be
// among them), runs the Python side over `messages` and adds a test failure
// per mismatch.
void ExpectPythonAgrees(const std::vector<std::string>& schema_files,
                        const std::vector<const google::protobuf::Message*>& messages,
                        const PythonPeerOptions& options = {});

// A filled instance of the generated message `full_name`; fails the test
// (returning nullptr) when no loaded library registers it.
std::unique_ptr<google::protobuf::Message> FilledMessage(const std::string& full_name, int depth = 3);

// A filled instance of every top-level message of each file, as registered
// in the generated pool.
std::vector<std::unique_ptr<google::protobuf::Message>> FilledMessagesOf(const std::vector<std::string>& schema_files);

// ExpectPythonAgrees over every top-level message of `schema_files`.
void ExpectPythonAgreesOnFiles(const std::vector<std::string>& schema_files,
                               const PythonPeerOptions& options = {});

}  // namespace ozn::schema_testing
