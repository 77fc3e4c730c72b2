// The configuration file's values and the feature switches.
#include <gtest/gtest.h>

#include <string>

#include "agents/config/main/config_file.h"
#include "agents/config/runtime/feature_switches.h"
#include "common/testing/files.h"
#include "common/testing/temp_dir.h"

namespace CfgAgent {
namespace {

// Writes small files to a temporary folder, loads them through the XML settings reader and the
// line-based switch loader, and compares the results. The settings go through two steps:
// LoadConfigFile fills a property tree, then ReadAgentSettings and ReadProfilerConfig pick values
// from it and fall back where the text does not convert whole. The switches live in state shared
// by the whole process, so what one load sets is read back before the next load.
TEST(ConfigFileTest, ValuesTakeTheirDefaultsUnlessTheyConvertWhole) {
  ozn::testing::TempDir dir("cfgagent-config");
  struct Case {
    std::string log;
    int level;
    bool console;
  };
  // A number followed by other text is refused whole, so "5x" gives the default level 4, not 5,
  // while blanks around it and an XML comment before it do no harm. Of two level elements the
  // first counts. The console flag takes 0 and false; "False" does not convert and leaves the
  // default, true.
  const Case cases[] = {
      {"<level>5</level>", 5, true},
      {"<level>5x</level>", 4, true},
      {"<level>debug</level>", 4, true},
      {"<level> 6 </level><outputToConsole>0</outputToConsole>", 6, false},
      {"<level><!-- a note -->3</level><outputToConsole>false</outputToConsole>", 3, false},
      {"<level>2</level><level>6</level><outputToConsole>False</outputToConsole>", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    std::string path = dir.file("realizerd.xml");
    ozn::testing::WriteFile(path, "<config><log>" + c.log + "</log></config>");
    boost::property_tree::ptree tree;
    ASSERT_TRUE(LoadConfigFile(path, tree));
    AgentSettings s = ReadAgentSettings(tree, 3, 32);
    EXPECT_EQ(s.logLevel, c.level);
    EXPECT_EQ(s.outputToConsole, c.console);
    EXPECT_EQ(s.ioThreads, 3) << "defaults given by the caller";
    EXPECT_EQ(s.workThreads, 32);
    EXPECT_EQ(s.rpcLevel, 4);
  }
  boost::property_tree::ptree tree;
  EXPECT_FALSE(LoadConfigFile(dir.file("missing.xml"), tree));
  ozn::testing::WriteFile(dir.file("empty.xml"), "");
  // Well-formed but without the "config" root: start-up fails later, when
  // it looks the root up.
  EXPECT_TRUE(LoadConfigFile(dir.file("empty.xml"), tree));
  EXPECT_FALSE(tree.get_child_optional("config"));
  // The interval 30 converts, "x" does not, and the memory profile interval is absent; the last
  // two both end as 0.
  ozn::testing::WriteFile(dir.file("profiler.xml"),
                          "<config><profiler><prof_prefix>/tmp/p</prof_prefix><cpu_prof_interval>30</cpu_prof_interval>"
                          "<mem_stats_interval>x</mem_stats_interval></profiler></config>");
  ASSERT_TRUE(LoadConfigFile(dir.file("profiler.xml"), tree));
  ozn::ProfilerConfig p = ReadProfilerConfig(tree);
  EXPECT_EQ(p.profile_prefix, "/tmp/p");
  EXPECT_EQ(p.cpu_profile_interval, 30u);
  EXPECT_EQ(p.mem_profile_interval, 0u);
  EXPECT_EQ(p.mem_stats_interval, 0u);
  EXPECT_EQ(DefaultConfigPath(), "/etc/talvor/ozn/realizerd.xml");
}

TEST(FeatureSwitchTest, FileLinesOverrideTheDefaults) {
  ozn::testing::TempDir dir("cfgagent-switches");
  LoadFeatureSwitchesFrom(dir.file("none.yaml"));
  EXPECT_TRUE(IsFeatureSwitchOn()) << "no file: Container keeps its default";
  EXPECT_FALSE(FeatureSwitch("Waf"));
  // Pins the number of known switches: adding or removing one means changing the 60 here.
  EXPECT_EQ(FeatureSwitchNames().size(), 60u);
  LoadFeatureSwitchesFrom(dir.path().string());
  EXPECT_TRUE(IsFeatureSwitchOn()) << "a folder is no switch file";

  struct Case {
    std::string text;
    bool container;
  };
  // In these cases only true and True turn the switch on; an empty value, a missing colon or a
  // trailing # note turns it off. Blanks and a carriage return around name and value do not count,
  // nor does the blank inside "Con tainer" or the indent under "features:". The later of two lines
  // wins.
  const Case cases[] = {
      {"Container: false\n", false}, {"Container: FALSE\n", false}, {"Container: yes\n", false},
      {"Container: 1\n", false},     {"Container:\n", false},       {"  Container :  true  \r\n", true},
      {"Container: True\n", true},   {"Container: true # on\n", false}, {"Con tainer: false\n", false},
      {"Container: false\nContainer: true\n", true},
      {"features:\n  Container: false\n", false},
      {"AllowOverrideOnDeploy: false\nContainer\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ozn::testing::WriteFile(dir.file("switches.yaml"), c.text);
    LoadFeatureSwitchesFrom(dir.file("switches.yaml"));
    EXPECT_EQ(IsFeatureSwitchOn(), c.container);
  }
  // The last case above left Container off. This file does not mention it, yet it is on again
  // after the load, so a load begins from the defaults and not from the former state.
  ozn::testing::WriteFile(dir.file("switches.yaml"), "Waf: true\nMpls: true\nNoSuchSwitch: true\n");
  LoadFeatureSwitchesFrom(dir.file("switches.yaml"));
  EXPECT_TRUE(FeatureSwitch("Waf"));
  EXPECT_TRUE(FeatureSwitch("Mpls"));
  EXPECT_TRUE(IsFeatureSwitchOn());
  EXPECT_FALSE(FeatureSwitch("NoSuchSwitch"));
  EXPECT_TRUE(IsTrueText("true"));
  EXPECT_FALSE(IsTrueText("TRUE"));
}

}  // namespace
}  // namespace CfgAgent
