/*
 * Loads the tests' schema on first use, shares that one instance, and builds serialized switch
 * objects by looking their fields up by name.
 */
#include "store/server/tests/fixture.h"

#include <stdexcept>

namespace ozn::velkdb::test {

const Schema& FixtureSchema() {
  // Never deleted, so it stays valid through static teardown. If loading throws, the next call
  // tries again.
  static const Schema* schema = [] {
    auto* s = new Schema(OZN_STORE_FIXTURE_SET, kPackage);
    if (!s->loaded()) throw std::runtime_error("fixture schema did not load");
    return s;
  }();
  return *schema;
}

std::string SwitchBody(const std::string& name, const std::string& value) {
  auto message = FixtureSchema().NewMessage(kSwitch);
  const auto* d = message->GetDescriptor();
  message->GetReflection()->SetString(message.get(), d->FindFieldByName("name"), name);
  message->GetReflection()->SetString(message.get(), d->FindFieldByName("value"), value);
  return message->SerializeAsString();
}

}  // namespace ozn::velkdb::test
