// One firewall rule, written as the 952-byte rule record (fw_records.h) that
// rule-set commands carry. The rule owns every part it is given; the first
// toMessage fixes the record, later ones copy it.
//
// Record: 0 id | 4 position | 12 source (144) | 156 destination (144)
//   | 300 source ports (38) | 338 destination ports (38) | 376 extended source
//   | 418 attribute profile | 460 time attribute profile (42 each) | 502 IDS id
//   | 518 action (330) | 848 flags | 852 protocol | 854 connection area (56)
//   | 910 tag (32) | 942 category | 943 bucket | 944 profile flags | 948 zero
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lumofw/address.h"
#include "lumofw/container_id.h"
#include "lumofw/protocol.h"
#include "lumofw/rule_action.h"

namespace LumoFirewall {

typedef int FWRuleAF_t;
enum : int { FW_AF_UNSPEC = 0, FW_AF_INET = 1, FW_AF_INET6 = 2 };
typedef int FWRuleDirection_t;
enum : int { FW_DIR_INOUT = 0, FW_DIR_IN = 1, FW_DIR_OUT = 2 };
enum { FW_RULE_RECORD_SIZE = 952, FW_RULE_TAG_MAX = 31 };

class CLumoFWRule : public ILumoFWObject {
 public:
  CLumoFWRule(uint32_t id, int32_t position, FWRuleDirection_t direction, CLumoFWProtocol* protocol,
              CLumoFWProtocolSpecList* conn, CLumoFWAddress* src, CLumoFWProtocolSpecList* srcPorts,
              CLumoFWAddress* dst, CLumoFWProtocolSpecList* dstPorts, CLumoFWRuleAction* action, bool active,
              bool l7Copy, CLumoFWContainerID* extSrc, CLumoFWContainerID* attrProfile,
              CLumoFWContainerID* timeProfile, uint8_t categoryId, uint8_t bucketId);
  ~CLumoFWRule() override;
  CLumoFWRule(const CLumoFWRule&) = delete;
  CLumoFWRule& operator=(const CLumoFWRule&) = delete;

  unsigned getMsgSize() const override { return FW_RULE_RECORD_SIZE; }
  int getType() const override { return kObjRule; }
  std::string toString() const override;
  std::string toString2() const;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;

  void setAF(FWRuleAF_t af);
  void setDirection(FWRuleDirection_t direction);
  void setTag(const char* tag);
  void setInternal();
  void setIDSProfileID(const FWuuid_& id);
  void setTCPStrict(bool strict);
  bool combineRule(CLumoFWRule* other);

  uint32_t id() const { return m_id; }
  FWRuleDirection_t getDirection() const { return m_direction; }
  FWRuleAF_t af() const { return m_af; }
  const FWuuid_& getIDSProfileID() const { return m_ids; }
  bool isLayer3() const { return m_protocol->layer3(); }
  bool hasExtSrcProfile() const { return m_profileFlags & kProfileExtSrc; }
  bool hasAttributeProfile() const { return m_profileFlags & kProfileAttr; }
  bool hasTimeAttributeProfile() const { return m_profileFlags & kProfileTime; }
  bool hasIDSProfile() const { return m_profileFlags & kProfileIds; }
  const CLumoFWContainerID* getAttributeProfile() const { return m_attrProfile.get(); }
  const CLumoFWContainerID* getTimeAttributeProfile() const { return m_timeProfile.get(); }
  const CLumoFWContainerID* getExtSrcProfile() const { return m_extSrc.get(); }
  // The rule's ends; null when it has none.
  const CLumoFWAddress* source() const { return m_src.get(); }
  const CLumoFWAddress* destination() const { return m_dst.get(); }
  const CLumoFWRuleAction& action() const { return *m_action; }
  const CLumoFWProtocolSpecList* destinationPorts() const { return m_dstPorts.get(); }

  enum : uint16_t {
    kProfileNone = 1u << 0,
    kProfileCopy = 1u << 1,
    kProfileExtSrc = 1u << 2,
    kProfileAttr = 1u << 3,
    kProfileTime = 1u << 4,
    kProfileIds = 1u << 5,
  };

 private:
  void check() const;
  void checkSpecs() const;
  void writeRecord(FWRule_& r);
  void writeProfiles(FWRule_& r) const;
  std::string endpointText(const char* label, const CLumoFWAddress* a, const char* excluded) const;

  uint32_t m_id;
  bool m_internal = false;
  int32_t m_position;
  FWRuleAF_t m_af = FW_AF_UNSPEC;
  FWRuleDirection_t m_direction;
  std::unique_ptr<CLumoFWProtocol> m_protocol;
  std::unique_ptr<CLumoFWRuleAction> m_action;
  std::unique_ptr<CLumoFWAddress> m_src, m_dst;
  std::unique_ptr<CLumoFWProtocolSpecList> m_srcPorts, m_dstPorts, m_conn;
  bool m_cacheValid = false;
  FWRule_ m_cache;  // read only once valid: the first record is written whole
  std::string m_tag;
  bool m_l7Copy;
  std::unique_ptr<CLumoFWContainerID> m_attrProfile, m_extSrc, m_timeProfile;
  FWuuid_ m_ids{};
  uint8_t m_categoryId, m_bucketId;
  bool m_active;
  uint16_t m_profileFlags = 0;
};

}  // namespace LumoFirewall
