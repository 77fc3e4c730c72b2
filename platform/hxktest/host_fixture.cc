/*
 * Gives each test a fresh host and afterwards turns what it left behind into failures. The Expect
 * helpers take records out of the host, so TearDown reports only what no test asked for.
 */
#include "platform/hxktest/host_fixture.h"

namespace hxk::testing {

void HostFixture::SetUp() {
  root_ = std::make_unique<ozn::testing::TempDir>("hxk-host");
  HostConfig config;
  config.name = "test-host";
  config.root = root_->path();
  config.manualClock = true;
  config.trapPanics = true;
  config.lockChecks = true;
  config.seed = 12345;
  // Runs after the defaults, so an override can change them, and before the host is made from
  // them.
  Configure(config);
  host_ = std::make_unique<Host>(config);
}

void HostFixture::TearDown() {
  std::string error;
  // Unloading comes first, so that panics and leaks it causes are reported below.
  EXPECT_EQ(host_->unloadAll(&error), HXK_OK) << error;
  host_->drainEvents();
  for (const std::string& p : host_->takePanics()) ADD_FAILURE() << "unexpected panic: " << p;
  for (const std::string& l : host_->takeLeaks()) ADD_FAILURE() << "leak: " << l;
  for (const std::string& w : host_->liveWorlds()) ADD_FAILURE() << "world \"" << w << "\" still running";
  for (auto& [name, used] : host_->liveHeaps()) {
    ADD_FAILURE() << "heap \"" << name << "\" still alive (" << used << " bytes)";
  }
  // The host goes before the directory it has as its root.
  host_.reset();
  root_.reset();
}

void HostFixture::Load(const std::string& module, const std::vector<std::string>& params) {
  std::string error;
  ASSERT_EQ(host_->load(module, params, &error), HXK_OK) << error;
}

void HostFixture::ExpectPanic(const std::string& text) {
  std::vector<std::string> panics = host_->takePanics();
  // Must end the helper here, since the next line reads panics[0].
  ASSERT_EQ(panics.size(), 1u) << "panics: " << ::testing::PrintToString(panics);
  EXPECT_NE(panics[0].find(text), std::string::npos) << panics[0];
}

void HostFixture::ExpectLeak(const std::string& text) {
  std::vector<std::string> leaks = host_->takeLeaks();
  bool found = false;
  for (auto& l : leaks) found = found || l.find(text) != std::string::npos;
  EXPECT_TRUE(found) << "leaks: " << ::testing::PrintToString(leaks);
}

size_t HostFixture::LogCount(const std::string& text) const {
  size_t n = 0;
  // A line counts once, however often it contains the text.
  for (const std::string& line : host_->logLines()) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace hxk::testing
