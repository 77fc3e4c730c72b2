// The store's log form of objects masks what the schema marks and the
// credentials it leaves unmarked, with the RPC printer's list.
#include "store/server/redact.h"

#include <gtest/gtest.h>

#include "store/server/schema.h"

namespace ozn::velkdb {
namespace {

// Each row puts the same recognisable value into one field and expects it to vanish from the log
// text.
TEST(RedactTest, CredentialsTheSchemaLeavesUnmarkedAreMasked) {
  Schema schema(OZN_VELKDB_SCHEMA_SET, kDefaultPackagePrefix);
  ASSERT_TRUE(schema.loaded());
  struct Case {
    const char* type;
    const char* field;
  } cases[] = {
      {"talvor.ozn.velkdb.KelnopCollectorMsg", "password"},
      {"talvor.ozn.velkdb.SnmpV2ReceiverConfigMsg", "community"},
      {"talvor.ozn.velkdb.LbCertificateMsg", "private_key"},
      {"talvor.ozn.velkdb.LbCookiePersistenceProfileMsg", "passphrase"},
      {"talvor.ozn.velkdb.LbJwtSymmetricKeyConfigMsg", "secret"},
      {"talvor.ozn.velkdb.LbAppRuleJwtAuthConfigMsg", "jwt_token"},
      {"talvor.ozn.velkdb.WebrootAccessTokenMsg", "access_token"},
      {"talvor.ozn.velkdb.WebrootClientInfoMsg", "client_secret"},
      {"talvor.ozn.velkdb.AmqpHeaderMsg", "headers"},
      // Marked in the schema itself.
      {"talvor.ozn.velkdb.BgpNeighborMsg", "password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.field);
    auto message = schema.NewMessage(c.type);
    // The ASSERTs make a renamed type or field fail the test instead of quietly dropping a row
    // from the table.
    ASSERT_NE(message, nullptr);
    const auto* field = message->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    // Protobuf reflection treats SetString on a repeated field, or AddString on a singular one, as
    // a fatal usage error, so the label picks the call.
    if (field->is_repeated()) {
      message->GetReflection()->AddString(message.get(), field, "s3cret");
    } else {
      message->GetReflection()->SetString(message.get(), field, "s3cret");
    }
    const std::string body = message->SerializeAsString();
    // Both overloads have to mask: one gets the live message, the other only a type name and
    // bytes. A missing value alone would also pass for an empty text, so the marker must be there
    // too.
    for (const std::string& text : {RedactedText(*message), RedactedText(schema, c.type, body)}) {
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
      EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace ozn::velkdb
