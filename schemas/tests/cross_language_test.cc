// Messages written by the C++ libraries are read by the Python runtime and
// the other way round, for every message of every schema file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schemas/testing/cross_language.h"
#include "schemas/tests/schema_files.h"

namespace {

TEST(SchemaCrossLanguageTest, PythonReadsAndWritesWhatCxxDoes) {
  const std::vector<std::string> files(ozn::schema_test::kSchemaFiles.begin(), ozn::schema_test::kSchemaFiles.end());
  ASSERT_GT(ozn::schema_testing::FilledMessagesOf(files).size(), 100u);
  ozn::schema_testing::PythonPeerOptions options;
  options.checks_script = OZN_CORE_PYTHON_CHECKS;
  ozn::schema_testing::ExpectPythonAgreesOnFiles(files, options);
}

}  // namespace
