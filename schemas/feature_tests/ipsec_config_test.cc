// IPsec configuration messages on the wire: golden encodings and values the
// parser does not take.
#include <memory>

#include <gtest/gtest.h>

#include "schemas/feature_tests/wire_cases.h"
#include "talvor/ozn/vpn/ipsec/ipsec_config.pb.h"

namespace {

namespace ipsec = talvor::ozn::vpn::ipsec;
using ozn::feature_tests::Make;

// Each expected string pins exact bytes. In the profile row, 28 is the tag of pfs_group and
// appears once per element, so the list is not packed; 03 and 08 are the numbers of DH_GROUP_14
// and DH_GROUP_21.
TEST(IpsecConfigWire, GoldenEncodings) {
  ozn::feature_tests::ExpectGolden({
      {"empty session", [] { return Make<ipsec::IpsecVpnSessionMsg>(); }, ""},
      {"ike profile groups unpacked, by position not group number", [] {
         auto m = Make<ipsec::IpsecIkeProfileMsg>();
         m->add_pfs_group(ipsec::DH_GROUP_14);
         m->add_pfs_group(ipsec::DH_GROUP_21);
         // Presence is tracked, so a zero that was set is still written, as 30 00.
         m->set_sa_expiry_time(0);
         return m;
       }, "28 03 28 08 30 00"},
      {"local endpoint with a certificate inline", [] {
         auto m = Make<ipsec::IpsecLocalEndpointMsg>();
         m->set_local_id("l");
         m->mutable_certificate_msg()->set_id("c");
         // An element added but left empty still takes its tag and a zero length, 52 00.
         m->add_certificate_authority();
         return m;
       }, "1a 01 6c 4a 03 0a 01 63 52 00"},
      {"policy embedding the firewall's messages", [] {
         auto m = Make<ipsec::IpsecVpnPolicyMsg>();
         m->add_protocol();
         m->mutable_local();
         m->mutable_applied_to();
         m->set_action(ipsec::VPN_ACTION_PROTECT);
         return m;
       }, "12 00 1a 00 28 03 32 00"},
  });
}

// The second row loses nothing: 2a 02 03 06 is the packed form of the list, which the parser
// accepts and writes back unpacked as 28 03 28 06.
TEST(IpsecConfigWire, ValuesNotTakenAreKeptAndWrittenLast) {
  ozn::feature_tests::ExpectReread({
      // 99 is no group: it leaves the list and follows the known fields.
      {"talvor.ozn.vpn.ipsec.IpsecIkeProfileMsg", "28 03 28 63 30 01", "",
       "pfs_group: DH_GROUP_14 sa_expiry_time: 1", "28 03 30 01 28 63"},
      {"talvor.ozn.vpn.ipsec.IpsecIkeProfileMsg", "2a 02 03 06", "",
       "pfs_group: DH_GROUP_14 pfs_group: DH_GROUP_19", "28 03 28 06"},
      {"talvor.ozn.vpn.ipsec.IpsecVpnSessionMsg", "30 03", "type", "", "30 03"},
      {"talvor.ozn.vpn.ipsec.IpsecDpdProfileMsg", "20 03", "dpd_probe_mode", "", "20 03"},
  });
}

}  // namespace
