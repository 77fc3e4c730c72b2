/*
 * Checks which key values the two constructors refuse, the text of the exceptions they throw, and
 * the ToString form and equality of the keys they accept.
 */
#include "exporter/aggsvc/base/request_keys.h"

#include <gtest/gtest.h>

#include "exporter/aggsvc/base/exception.h"

namespace ozn::exporter {
namespace {

// The constructor takes target, parent id, parent type, while the text puts the parent type first:
// port, 1, ls gives ls:1:port. The row with just a parent id has an empty target too, and expects
// the parent message to win.
TEST(RequestKeys, TargetMetaDataValidationAndText) {
  struct Case {
    const char* target_type;
    const char* parent_id;
    const char* parent_type;
    const char* text;  // null: refused, with this message
    const char* error;
  } cases[] = {
      {"port", "", "", "::port", nullptr},
      {"port", "1", "ls", "ls:1:port", nullptr},
      {"port", "", "ls", nullptr, "ParentType and ParentId should both be,           empty or both should be non-empty"},
      {"", "1", "", nullptr, "ParentType and ParentId should both be,           empty or both should be non-empty"},
      {"", "", "", nullptr, "TargetType field cant be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target_type) + "/" + c.parent_id + "/" + c.parent_type);
    if (c.text != nullptr) {
      EXPECT_EQ(TargetMetaData(c.target_type, c.parent_id, c.parent_type).ToString(), c.text);
      continue;
    }
    try {
      TargetMetaData(c.target_type, c.parent_id, c.parent_type);
      // Reached when the constructor returned instead of refusing the row.
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Text(), c.error);
      EXPECT_EQ(e.Code(), 0);
    }
  }
  EXPECT_FALSE(TargetMetaData("port", "1", "ls") == TargetMetaData("port", "2", "ls"));
  EXPECT_TRUE(TargetMetaDataEq()(TargetMetaData("port", "1", "ls"), TargetMetaData("port", "1", "ls")));
}

// -1 is kNoStatType and is refused even with a parent id, while -5 is accepted, so the check is
// not one for negative numbers.
TEST(RequestKeys, TargetMetaDataNewValidationAndText) {
  EXPECT_EQ(TargetMetaDataNew(0, "").ToString(), "0:");
  EXPECT_EQ(TargetMetaDataNew(-5, "p").ToString(), "-5:p");
  EXPECT_FALSE(TargetMetaDataNew(1, "p") == TargetMetaDataNew(1, "q"));
  try {
    TargetMetaDataNew(-1, "p");
    ADD_FAILURE() << "accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Text(), "StatType field cant be empty");
  }
}

}  // namespace
}  // namespace ozn::exporter
