// The restore checksum over a stored host configuration; digests from an
// independent SHA-256 (Python's hashlib).
#include <gtest/gtest.h>

#include "schemas/restore/host_config_checksum.h"

namespace {

using talvor::ozn::switching::HostConfigMsg;

// Builds a host configuration for each row, sets the identifiers the row supplies, adds unrelated
// fields and compares the computed checksum with a fixed lower-case hex digest. The identifiers
// count in the order transport node, host, version, so the row a, b, c expects the SHA-256 of the
// text abc.
TEST(HostConfigChecksumTest, DigestOfThePresentIdentifiersInOrder) {
  // A null pointer leaves the field absent, while an empty string sets it to empty; the first two
  // rows expect the same digest for both.
  struct Case {
    const char* what;
    const char* transport_node_id;  // nullptr: absent
    const char* host_id;
    const char* config_version;
    const char* checksum;
  } cases[] = {
      {"empty configuration: digest of the empty text", nullptr, nullptr, nullptr,
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"present but empty fields add nothing", "", "", "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"transport node, host, version, nothing between", "a", "b", "c",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"all three", "tn-1", "host-7", "-1",
       "457cd84a08e67ca55849a2817d5c8b4d8712fef8f1ce80c9497467bb16db211c"},
      {"no version", "tn-1", "host-7", nullptr,
       "03251768fa9caca3ba26bd6e99cd6529349506a44d7aa252be6bfce9cdebcb5e"},
      {"no transport node", nullptr, "host-7", "-1",
       "a17c164049be088843ef6496fd47f1284fcc3f3072ab494486a51e2173c80097"},
  };
  for (const auto& c : cases) {
    HostConfigMsg config;
    // The guard is needed because a string cannot be built from a null pointer.
    if (c.transport_node_id) config.set_transport_node_id(c.transport_node_id);
    if (c.host_id) config.set_host_id(c.host_id);
    if (c.config_version) config.set_config_version(c.config_version);
    // Fields outside the three leave the checksum alone.
    config.set_host_config_msg_id("msg-9");
    // Covers nested content as well as the plain field above.
    config.add_host_switches()->set_switch_id("s");
    EXPECT_EQ(c.checksum, ozn::switching::ComputeHostConfigChecksum(config)) << c.what;
  }
}

}  // namespace
