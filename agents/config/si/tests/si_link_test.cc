// The firewall module's service VM reports through the link's handler into
// the store client's write queue.
#include <gtest/gtest.h>

#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/si/tests/si_fixture.h"

namespace CfgAgent::testing {
namespace {

class SiLinkTest : public SiFixture {
 protected:
  static std::string Message(uint16_t type, const std::string& payload) {
    std::string m;
    const uint16_t length = static_cast<uint16_t>(4 + payload.size());
    m.push_back(static_cast<char>(type >> 8));
    m.push_back(static_cast<char>(type & 0xff));
    m.push_back(static_cast<char>(length >> 8));
    m.push_back(static_cast<char>(length & 0xff));
    return m + payload;
  }
  void Receive(const std::string& m) {
    app_->DataplanePktHandler(reinterpret_cast<const unsigned char*>(m.data()), static_cast<int>(m.size()));
  }
  // The service VM states written, "vif=0|1".
  std::vector<std::string> Written() {
    std::vector<std::string> out;
    auto& queue = *store_->GetWriteQueue();
    while (queue.size() > 0) {
      std::unique_ptr<ModifyRequestList> list(queue.Get());
      for (const auto& request : *list) {
        EXPECT_EQ(request.modify(0).put().object().object_type(), uint32_t{SI_SERVICE_VM_STATUS});
        v::SiServiceVmStatusMsg m;
        m.ParseFromString(request.modify(0).put().object().object_body());
        out.push_back(m.vif() + "=" + std::to_string(m.is_active()));
      }
    }
    return out;
  }
};

TEST_F(SiLinkTest, ServiceVmReportsBecomeStatusObjects) {
  std::string padded = "vif-svm-1";
  padded.resize(48, '\0');
  ozn::testing::LogCapture log;
  Receive(Message(3, padded));
  Receive(Message(2, padded));
  Receive(Message(2, "vif-no-nul"));  // read up to the message's end
  Receive(Message(7, padded));
  Receive(std::string("\x00\x03", 2));  // shorter than its header
  EXPECT_EQ(Written(), (std::vector<std::string>{"vif-svm-1=1", "vif-svm-1=0", "vif-no-nul=0"}));
  const std::string text = log.Stop();
  EXPECT_NE(text.find("DataplanePktHandler: received a message from kernel type 3, len 52"), std::string::npos);
  EXPECT_NE(text.find("SIApp: received from kernel for Instance EndPoint with vifID  =  vif-svm-1"), std::string::npos);
  EXPECT_NE(text.find("SIApp: received from kernel for Instance EndPoint with vifID =  vif-svm-1"), std::string::npos);
  EXPECT_NE(text.find("DataplanePktHandler: unknown lumo msg 7"), std::string::npos);
  EXPECT_NE(text.find("errorCode=\"LCP00901\""), std::string::npos);
}

TEST_F(SiLinkTest, OnlyItsOwnLinkIsReported) {
  boost::intrusive_ptr<DataplaneHxklink> other(
      new DataplaneHxklink("other", DataplaneLink::PacketHandler(), DataplaneLink::LinkStatusHandler(),
                           DataplaneLink::HealthCheck(), 64));
  ozn::testing::LogCapture log;
  app_->OnLinkStatusChange(other.get(), DataplaneLink::LINK_DOWN);
  const std::string text = log.Stop();
  EXPECT_EQ(text.find("notification"), std::string::npos);
  other->Close();
}

}  // namespace
}  // namespace CfgAgent::testing
