// The generator run as protoc runs it, on schemas whose bindings could not
// compile: every problem of the file is reported, and nothing is written.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"

namespace {

// Saves `schema` as bad.proto in `dir` and runs protoc on it with the plugin, handing back the
// exit code and stderr. protoc pairs a plugin with its flag by name: protoc-gen-ozn-rpc is driven
// by --ozn-rpc_out.
ozn::testing::ProcessResult Generate(const ozn::testing::TempDir& dir, const std::string& schema) {
  ozn::testing::WriteFile(dir / "bad.proto", schema);
  // protoc does not create a missing output directory, so it has to exist before the run.
  std::filesystem::create_directory(dir / "out");
  ozn::testing::ProcessOptions options;
  // With leak detection on, a leak found at exit in a sanitized binary would change the exit code
  // the tests check.
  options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  return ozn::testing::RunProcess({OZN_TEST_PROTOC, "-I" + dir.path().string(), "-I" OZN_TEST_SCHEMAS,
                                   "--plugin=protoc-gen-ozn-rpc=" OZN_TEST_RPC_PLUGIN,
                                   "--ozn-rpc_out=" + (dir / "out").string(), "bad.proto"},
                                  options);
}

TEST(Generator, RefusesRpcNamesTheBindingsTakeAndReportsThemAll) {
  ozn::testing::TempDir dir("ozn-gen");
  const auto result = Generate(dir, R"(
syntax = "proto2";
package gen.bad;
message M {}
service S {
  rpc Stub(M) returns (M);
  rpc Fine(M) returns (M);
  rpc delete(M) returns (M);
}
)");
  EXPECT_NE(result.exit_code, 0) << result.Describe();
  // Both names must turn up in one run, so a generator that stops at the first bad rpc fails here.
  EXPECT_NE(result.err.find("rpc gen.bad.S.Stub: name is taken"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("rpc gen.bad.S.delete: name is taken"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Fine"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "bad.rpc.pb.h"));
}

TEST(Generator, WritesNothingForFilesWithoutServices) {
  ozn::testing::TempDir dir("ozn-gen");
  const auto result = Generate(dir, "syntax = \"proto2\";\npackage gen.none;\nmessage M {}\n");
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  // Looking at the whole directory catches an output file of any name.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
}

}  // namespace
