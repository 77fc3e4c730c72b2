// The switch snapshot as text, over state bytes made here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gns/gns_public.h"
#include "gns/state.h"
#include "switchmgmt/switchdump.h"
#include "switchmgmt/vs_props.h"

namespace {

using hxk::gns::Prop;
using hxk::gns::State;
using hxk::gns::SwitchState;
using Bytes = std::vector<uint8_t>;

template <class T>
Bytes Of(const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  return Bytes(p, p + sizeof v);
}
Bytes TextValue(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

SwitchState Switch(const std::string& id, const std::string& alias) {
  SwitchState s;
  s.name = "ps-" + id;
  s.gnsId = id;
  s.className = "vswitch";
  s.alias = alias;
  s.maxPorts = 128;
  s.version = 100;
  return s;
}

void Load(const State& st) {
  const Bytes b = hxk::gns::Serialize(st);
  ASSERT_EQ(MarrowState_ConfigDeserialize(b.data(), uint32_t(b.size())), HXK_OK);
}

std::string Dump(const char* alias, HXK_ReturnStatus want = HXK_OK) {
  char* text = nullptr;
  EXPECT_EQ(NetMarrow_Dump(alias, &text), want);
  std::string out = text ? text : "";
  NetMarrow_FreeMemory(text);
  return out;
}

TEST(SwitchDumpTest, SwitchesPortsAndTheirProperties) {
  SwitchState a = Switch("gns-a", "dvs-a");
  a.global = {{"com.talvor.vswitch.mtu", 0x10, Of(uint32_t(9000))}};
  a.props = {{"com.talvor.test.name", 0x10 | 0x08, TextValue("vs0")},
             {"com.talvor.test.inner", 0x20, {'a', 0, 'b', 0}}};
  VSExtraEthFilter f{};
  f.flags = 0x1 | 0x10000;
  a.ports = {{1, "zv-1", 0, {{"com.talvor.vswitch.port.extraEthFRP", 0x10, Of(f)},
                              {"com.talvor.vswitch.port.security", 0x10, Of(uint32_t(0x5))}}}};
  State st;
  st.switches = {a, Switch("gns-b", "dvs-b")};
  Load(st);
  EXPECT_EQ(Dump("dvs-a"),
            "switch gns-a (vswitch)\n"
            "\tmax ports: 128\n"
            "\tglobal properties:\n"
            "\t\tcom.talvor.vswitch.mtu = 9000 , \tpropType = CONFIG \n"
            "\thost properties:\n"
            "\t\tcom.talvor.test.name = vs0 , \tpropType = CONFIG POLICY \n"
            // An inner zero makes bytes of it.
            "\t\tcom.talvor.test.inner = 0x61. 0.62. 0\n"
            "\t\t\tpropType = RUNTIME \n"
            "\tport zv-1:\n"
            "\t\tcom.talvor.vswitch.port.extraEthFRP =   UNICAST  SINK\n"
            "\t\tcom.talvor.vswitch.port.security = deny promiscuous; allow mac change; deny forged frames\n");
  const std::string all = Dump(nullptr);
  EXPECT_LT(all.find("switch gns-a"), all.find("switch gns-b")) << "in the store's order";
  EXPECT_EQ(Dump("dvs-b"), "switch gns-b (vswitch)\n\tmax ports: 128\n\tglobal properties:\n\thost properties:\n");
  EXPECT_EQ(Dump("dvs-z", HXK_NOT_FOUND), "");
}

TEST(SwitchDumpTest, TheTextGrowsWithoutLosingAny) {
  SwitchState a = Switch("gns-a", "dvs-a");
  for (int i = 0; i < 400; ++i) a.props.push_back({"com.talvor.test.k" + std::to_string(1000 + i), 0, TextValue("v")});
  State st;
  st.switches = {a};
  Load(st);
  const std::string text = Dump("dvs-a");
  EXPECT_GT(text.size(), 4096u * 4);
  EXPECT_NE(text.find("com.talvor.test.k1000 = v"), std::string::npos);
  EXPECT_NE(text.find("com.talvor.test.k1399 = v"), std::string::npos);
}

// Values that name more than they hold, or numbers past their tables, are
// written without reading past the value.
TEST(SwitchDumpTest, ShortValuesAndNumbersPastTheirNames) {
  VSTeamPolicy team{};
  team.loadBalance = 6;
  team.numActive = 1;
  std::strcpy(team.uplinkPortName[0], "uplink0");
  const Bytes cdp = {7, 9};
  Bytes pvlan(8, 0);
  pvlan[4] = 9;
  SwitchState a = Switch("gns-a", "dvs-a");
  a.global = {{"com.talvor.vswitch.teaming", 0x10, Of(team)},
              {"com.talvor.etherswitch.cdp", 0x10, cdp},
              {"com.talvor.vswitch.pvlanMap", 0x08, pvlan},
              // Two sessions announced, none there.
              {"com.talvor.etherswitch.mirrorSessions", 0x08, {0xef, 0xbe, 0xce, 0xfa, 2, 0, 0, 0, 2, 0, 0, 0}},
              {"com.talvor.common.serviceinstance", 0x10, {}}};
  State st;
  st.switches = {a};
  Load(st);
  const std::string text = Dump("dvs-a");
  EXPECT_NE(text.find("load balancing = \n\t\t\tlink selection ="), std::string::npos) << text;
  EXPECT_NE(text.find("active = uplink0;"), std::string::npos);
  EXPECT_NE(text.find("com.talvor.etherswitch.cdp = unknown, unknown"), std::string::npos);
  EXPECT_NE(text.find("(0, 0) - unknown"), std::string::npos);
  EXPECT_NE(text.find("com.talvor.etherswitch.mirrorSessions = 0xef.be.ce.fa. 2"), std::string::npos) << text;
  EXPECT_NE(text.find("\t\t\tcom.talvor.common.serviceinstance:\n\n\t\t\tpropType = CONFIG \n"), std::string::npos)
      << "an empty value has no tags";
}

TEST(SwitchDumpTest, MirrorSessionsWithTheirEntities) {
  ZVMirrorSessionTable head{VS_ZVMIRROR_MAGIC, VS_ZVMIRROR_VERSION_V2, 1, 2, 0, 0};
  ZVMirrorSession s{};
  std::strcpy(s.sid, "s1");
  std::strcpy(s.dname, "to-up");
  s.type = 1;
  s.snapLen = 0xffffffffu;
  s.samplingRate = 1;
  s.numDstEntities = 1;
  s.numSrcInEntities = 1;
  ZVMirrorEntity dst{}, src{};
  std::strcpy(reinterpret_cast<char*>(dst.value), "zv-up");
  std::strcpy(reinterpret_cast<char*>(src.value), "zv-1");
  Bytes table = Of(head);
  for (const Bytes& b : {Of(s), Of(dst), Of(src)}) table.insert(table.end(), b.begin(), b.end());
  SwitchState a = Switch("gns-a", "dvs-a");
  a.ports = {{1, "zv-1", 0, {{"com.talvor.vswitch.port.mirrorSessions", 0x08, table}}}};
  State st;
  st.switches = {a};
  Load(st);
  const std::string text = Dump("dvs-a");
  EXPECT_NE(text.find("\t\tcom.talvor.vswitch.port.mirrorSessions:\n"
                      "\t\t\tsid:\t\t\ts1\n\t\t\tdname:\t\t\tto-up\n\t\t\tflags:\t\t\t\n"
                      "\t\t\tsnapLen:\t\t-1 (full frame)\n\t\t\tencapVlan:\t\t0 (no ENCAP)\n"
                      "\t\t\ttype:\t\t\tZVPORT\n\t\t\tsamplingRate:\t\t1\n"
                      "\n\t\t\tdstEntities\t(1):\tzv-up "
                      "\n\t\t\tsrcInEntities\t(1):\tzv-1 "
                      "\n\t\t\tsrcOutEntities\t(0):\t\n\n"
                      "\t\t\tpropType = POLICY \n"),
            std::string::npos)
      << text;
}

}  // namespace
