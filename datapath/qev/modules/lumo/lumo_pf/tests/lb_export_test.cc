// The load balancer's configuration blob and persistence table as a new
// module instance or another host takes them: written, read into a fresh
// engine and written again the same; expiries counted on the reader's own
// clock; malformed input refused with nothing restored.
#include <algorithm>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "lb_fixture.h"
#include "hxk/status.h"
#include "lumo_pf/pf_export.h"
#include "lumo_pf/pf_lb_export_fields.h"

namespace lumo::testing {
namespace {

const l4lb_uuid kLbs = LbUuid(1, 3), kVs = LbUuid(2, 3), kVs2 = LbUuid(2, 4), kPool = LbUuid(3, 3),
                kPort = LbUuid(9, 3), kPort2 = LbUuid(9, 4);

constexpr uint32_t kPersistSeconds = 300;

class LbExportTest : public LbFilterFixture {
 protected:
  LbExportTest() : LbFilterFixture(kPort) {}
  void SetUp() override {
    LbFilterFixture::SetUp();
    ASSERT_EQ(Load({{.id = 1, .action = PF_PASS, .keep_state = 1}}), 0);
  }

  // One service on two ports, a pool of three and two virtual servers.
  void Configure() {
    ASSERT_EQ(LbMsg()
                  .Lbs(kLbs, 100, {kPort, kPort2})
                  .Pool(kPool, {kLbs}, {{"10.1.0.1", 8080}, {"10.1.0.2", 8080}, {"10.1.0.3"}})
                  .Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool, .persist = kPersistSeconds})
                  .Vs({.uuid = kVs2, .lbs = kLbs, .pool = kPool, .addr = "192.0.2.81", .proto = 17, .idle = 1800,
                       .access_log = true})
                  .Send(),
              0u);
  }

  std::vector<uint8_t> Export() {
    uint32_t len = PFLBExportGlobalConfigLen();
    std::vector<uint8_t> blob(len);
    EXPECT_EQ(PFLBExportGlobalConfig(blob.data(), &len), 0u);
    EXPECT_EQ(len, blob.size()) << "the size query and the writer agree";
    return blob;
  }

  std::vector<uint8_t> ExportPersistence() {
    pflb_sip_table_hdr size{0, 0};
    EXPECT_EQ(pf_export_tlv_sip_persist_table(kif(), &size), 0);
    std::vector<uint8_t> t(size.len);
    auto* h = reinterpret_cast<pflb_sip_table_hdr*>(t.data());
    h->len = size.len;
    EXPECT_EQ(pf_export_tlv_sip_persist_table(kif(), h), 0);
    EXPECT_EQ(h->len, size.len);
    EXPECT_EQ(h->num_entries, size.num_entries);
    return t;
  }

  // The module replaced: a balancer and persistence table with nothing in them.
  void FreshEngine() {
    pflb_kif_apply(kif(), nullptr);
    l4lb_cleanup();
    ASSERT_EQ(l4lb_init(), 0);
    pflb_kif_sip_persist_hmap_cleanup(kif()->lb_sip);
    kif()->lb_sip = pflb_kif_sip_persist_hmap_init();
  }

  // What an upgrade's configuration restore leaves on the service until
  // the moved connections are in: only then does it take them.
  void AwaitMovedConnections() { lbs_flags_set(l4lb_lbs_find(kLbs), LBS_F_RESTORED); }

  // Seconds each persistence entry of `k` has left, -1 for one flows hold.
  static std::vector<int64_t> RemainingOn(pfi_kif* k) {
    std::vector<int64_t> out;
    pflb_sip_each(
        k,
        [](const pflb_sip_view& v, void* arg) {
          static_cast<std::vector<int64_t>*>(arg)->push_back(v.remaining);
          return true;
        },
        &out);
    return out;
  }

  // The filter's saved state in export version 1100.
  std::vector<uint8_t> SavedState() {
    uint32_t v = 1100;
    EXPECT_EQ(pfioctl_buf(kif(), DIOCSETEXPORTVER, &v, sizeof v, 2), 0);
    uint32_t len = 0;
    EXPECT_EQ(PFGetSavedStateLen(glue_, &len), HXK_OK);
    std::vector<uint8_t> blob(len);
    EXPECT_EQ(PFExportState(glue_, blob.data(), &len), HXK_OK);
    blob.resize(len);
    return blob;
  }

  // A client balanced to a member and then gone: its entry waits for the
  // virtual server's persistence timeout.
  void ClientCameAndWent() {
    ASSERT_EQ(Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = 40000}), PF_OUT).disposition,
              uint32_t(PF_DISP_PASS));
    ASSERT_EQ(pflb_sip_count(kif()), 1u);
    Advance(130);
    Purge();
    ASSERT_EQ(States(), 0u);
  }

  // The upgrade events' lines, newest first, without their times.
  static std::vector<std::string> UpgradeEvents() {
    std::vector<char> text(1 << 16);
    uint32_t written = 0;
    uint8_t finished = 0;
    pflb_ebuf_get_events(text.data(), uint32_t(text.size()), LB_EV_UPGRADE, nullptr, nullptr, 0, &written,
                         &finished);
    EXPECT_EQ(finished, 1);
    std::vector<std::string> out;
    std::string all(text.data(), strnlen(text.data(), text.size()));
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = all.substr(at, nl - at);
      size_t tag = line.find(" [IN PL UPGRADE]");
      out.push_back(tag == std::string::npos ? line : line.substr(tag + 1));
    }
    EXPECT_EQ(out.size(), written);
    return out;
  }

  std::vector<int64_t> Remaining() { return RemainingOn(kif()); }
};

// Offset of the module-wide counter of save requests in a blob: the export
// itself raises it, so a blob written later carries one more.
constexpr size_t kSaveReqAt = sizeof(pflb_export_hdr) + sizeof(pflb_export_entry_hdr) +
                              sizeof(pflb_export_rec_hdr) + 6 + LBG_SAVE_REQ * 10 + 2;

TEST_F(LbExportTest, ConfigurationTravelsToAFreshEngineAndBackUnchanged) {
  EXPECT_EQ(Export().size(), 572u) << "header and the module-wide entry";
  Configure();
  ClientCameAndWent();
  std::vector<uint8_t> blob = Export();
  EXPECT_EQ(blob.size(), 572u + 437 + (56 + 2 * 74) + (56 + 48) + (56 + 3 * 239) + (56 + 2 * 445));
  std::vector<uint8_t> table = ExportPersistence();

  FreshEngine();
  ASSERT_EQ(PFLBImportGlobalConfig(blob.data(), uint32_t(blob.size())), 0u);
  ASSERT_EQ(pf_import_tlv_sip_persist_table(kif(), table.data(), uint32_t(table.size())), 0);
  pflb_import_states_sip_persist_post_op(kif());

  l4lb_lbs* lbs = l4lb_lbs_find(kLbs);
  ASSERT_NE(lbs, nullptr);
  EXPECT_EQ(lbs->flags & (LBS_F_VALID | LBS_F_RESTORED), LBS_F_VALID | LBS_F_RESTORED);
  EXPECT_EQ(lbs->total_sessions, 1u);
  EXPECT_EQ(lbs->counters[LBS_C_SIP_ADDED], 1u);
  l4lb_vs* udp = l4lb_vs_find(lbs, kVs2);
  ASSERT_NE(udp, nullptr);
  for (int i = 0; i < kLbStateTimeouts; ++i) {
    bool idle = i == 2 || i == 6 || i == 7 || i == 8;
    EXPECT_EQ(udp->timeouts[i], idle ? 1800u : kDefaultTimeouts[i]) << "state timeout " << i;
  }
  EXPECT_EQ(udp->flags, VS_F_ACCESS_LOG);
  ASSERT_NE(udp->pool, nullptr);
  EXPECT_EQ(udp->pool->pool->count, 3u);
  EXPECT_EQ(udp->pool->tcp_vs, 1u);

  blob[kSaveReqAt]++;
  std::vector<uint8_t> again = Export();
  ASSERT_EQ(again.size(), blob.size());
  for (size_t i = 0; i < blob.size(); ++i) ASSERT_EQ(again[i], blob[i]) << "byte " << i;
  EXPECT_EQ(ExportPersistence(), table);
  PFLBStateImportPostOp();
  EXPECT_EQ(lbs->flags & LBS_F_RESTORED, 0);

  // The restored entry sends the client back to its member.
  pflb_kif_apply(kif(), lbs);
  EXPECT_EQ(Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = 40001}), PF_OUT).disposition,
            uint32_t(PF_DISP_PASS));
  EXPECT_EQ(lbs->counters[LBS_C_SIP_ADDED], 1u) << "found, not made anew";
  EXPECT_EQ(Remaining(), std::vector<int64_t>{-1});
  pflb_kif_apply(kif(), nullptr);
}

TEST_F(LbExportTest, ExpiryIsCountedFromTheImportersClock) {
  Configure();
  ClientCameAndWent();
  std::vector<int64_t> before = Remaining();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_GT(before[0], 100);
  std::vector<uint8_t> table = ExportPersistence();

  // Another host whose timer stands far ahead: an absolute expiry would
  // have passed there long ago.
  FreshEngine();
  Advance(3 * 86400);
  ASSERT_EQ(pf_import_tlv_sip_persist_table(kif(), table.data(), uint32_t(table.size())), 0);
  pflb_import_states_sip_persist_post_op(kif());
  EXPECT_EQ(Remaining(), before);
  Advance(int(before[0]) - 1);
  pflb_purge_expired_persistence_entry(kif());
  EXPECT_EQ(pflb_sip_count(kif()), 1u) << "still waiting its time";
  Advance(2);
  pflb_purge_expired_persistence_entry(kif());
  EXPECT_EQ(pflb_sip_count(kif()), 0u);
}

// A remaining time past any server's timeout waits the longest a server
// can ask, rather than overflowing the timer.
TEST_F(LbExportTest, RemainingTimePastAnyTimeoutWaitsTheLongestOne) {
  Configure();
  ClientCameAndWent();
  std::vector<uint8_t> table = ExportPersistence();
  const uint8_t remainingHead[] = {10, 8};
  auto at = std::search(table.begin() + 16, table.end(), std::begin(remainingHead), std::end(remainingHead));
  ASSERT_NE(at, table.end());
  std::fill(at + 2, at + 10, 0xff);
  FreshEngine();
  ASSERT_EQ(pf_import_tlv_sip_persist_table(kif(), table.data(), uint32_t(table.size())), 0);
  pflb_import_states_sip_persist_post_op(kif());
  EXPECT_EQ(Remaining(), std::vector<int64_t>{int64_t(UINT32_MAX)});
}

// An entry a flow held at export and no imported flow holds again waits
// the virtual server's whole timeout; one whose server is gone goes now.
TEST_F(LbExportTest, HeldEntryWaitsItsServersTimeoutAfterImport) {
  Configure();
  ASSERT_EQ(Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = 40000}), PF_OUT).disposition,
            uint32_t(PF_DISP_PASS));
  ASSERT_EQ(Remaining(), std::vector<int64_t>{-1});
  std::vector<uint8_t> blob = Export();
  std::vector<uint8_t> table = ExportPersistence();
  rw_wlock(&pf_task_lock);
  pf_drain_states(kif());
  rw_wunlock(&pf_task_lock);
  FreshEngine();
  ASSERT_EQ(PFLBImportGlobalConfig(blob.data(), uint32_t(blob.size())), 0u);
  pflb_kif_apply(kif(), l4lb_lbs_find(kLbs));
  ASSERT_EQ(pf_import_tlv_sip_persist_table(kif(), table.data(), uint32_t(table.size())), 0);
  pflb_import_states_sip_persist_post_op(kif());
  EXPECT_EQ(Remaining(), std::vector<int64_t>{kPersistSeconds});
  pflb_kif_apply(kif(), nullptr);

  FreshEngine();
  ASSERT_EQ(pf_import_tlv_sip_persist_table(kif(), table.data(), uint32_t(table.size())), 0);
  pflb_import_states_sip_persist_post_op(kif());
  EXPECT_EQ(Remaining(), std::vector<int64_t>{0});
  AdvanceMs(1);
  pflb_purge_expired_persistence_entry(kif());
  EXPECT_EQ(pflb_sip_count(kif()), 0u);
}

// Saving and restoring the configuration and moving a persistence table
// leave their events in the history, failures with their result.
TEST_F(LbExportTest, SaveRestoreAndTableMovesAreRecorded) {
  Configure();
  ClientCameAndWent();
  std::vector<uint8_t> blob = Export();
  std::vector<uint8_t> table = ExportPersistence();
  std::vector<uint8_t> none(8);
  uint32_t room = uint32_t(none.size());
  EXPECT_NE(PFLBExportGlobalConfig(none.data(), &room), 0u);
  const std::string size = std::to_string(blob.size());
  EXPECT_EQ(UpgradeEvents(), (std::vector<std::string>{
                                 "[IN PL UPGRADE] [Global Config Save] [In Place Upgrade]  , error 'global config "
                                 "save - buffer error'",
                                 "[IN PL UPGRADE] [SIP Export] [Migrate]  entries 1, buffer length " +
                                     std::to_string(table.size()) + ", kif '" + kif()->pfik_name + "'",
                                 "[IN PL UPGRADE] [SIP Export] [Migrate]  entries 1, buffer length " +
                                     std::to_string(table.size()) + ", kif '" + kif()->pfik_name + "'",
                                 "[IN PL UPGRADE] [Global Config Save] [In Place Upgrade]  entries 6, buffer length " +
                                     size + ", version 1",
                             }));

  FreshEngine();
  std::vector<uint8_t> cut(blob.begin(), blob.end() - 1);
  EXPECT_EQ(PFLBImportGlobalConfig(cut.data(), uint32_t(cut.size())), kLbFailure);
  ASSERT_EQ(PFLBImportGlobalConfig(blob.data(), uint32_t(blob.size())), 0u);
  ASSERT_EQ(pf_import_tlv_sip_persist_table(kif(), table.data(), uint32_t(table.size())), 0);
  EXPECT_EQ(UpgradeEvents(), (std::vector<std::string>{
                                 "[IN PL UPGRADE] [SIP Import] [Migrate]  entries 1, buffer length " +
                                     std::to_string(table.size()) + ", kif '" + kif()->pfik_name + "'",
                                 "[IN PL UPGRADE] [Global Config Restore Recv] [In Place Upgrade]  entries 6, "
                                 "buffer length " + size + ", version 1",
                                 "[IN PL UPGRADE] [Global Config Restore] [In Place Upgrade]  , error 'global config "
                                 "restore - buffer error'",
                             }));
}

TEST_F(LbExportTest, WriterStopsAtTheFirstEntryThatDoesNotFit) {
  Configure();
  const uint32_t full = PFLBExportGlobalConfigLen();
  struct Case {
    uint32_t room;
    uint32_t result;
    uint32_t entries;  // written before the one that failed
  } cases[] = {
      {15, kLbNoRoom, 0},
      {16 + 15, kLbNoRoom, 0},           // no room for the global entry's header
      {100, kLbFailure, 0},              // its elements do not fit
      {572 + 16 + 10, kLbNoRoom, 1},     // the service's record header
      {full - 1, kLbFailure, 5},         // the last virtual server
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(c.room + 8, 0xee);
    uint32_t len = c.room;
    EXPECT_EQ(PFLBExportGlobalConfig(buf.data(), &len), c.result) << c.room;
    EXPECT_EQ(len, c.room) << "the length is set on success only";
    if (c.room >= 16) {
      uint32_t entries;
      memcpy(&entries, &buf[8], 4);
      EXPECT_EQ(entries, c.entries) << c.room;
    }
    EXPECT_EQ(buf[c.room], 0xee) << "nothing past the room, " << c.room;
  }
}

TEST_F(LbExportTest, ServiceAlreadyPresentIsRefusedAndKept) {
  Configure();
  std::vector<uint8_t> blob = Export();
  l4lb_lbs* lbs = l4lb_lbs_find(kLbs);
  uint64_t vs_count = hmap_count(lbs->vs_by_uuid);
  EXPECT_EQ(PFLBImportGlobalConfig(blob.data(), uint32_t(blob.size())), kLbFailure);
  EXPECT_EQ(l4lb_lbs_find(kLbs), lbs);
  EXPECT_EQ(hmap_count(lb_global.lbs_map), 1u);
  EXPECT_EQ(hmap_count(lbs->vs_by_uuid), vs_count);
  EXPECT_EQ(lbs->flags & LBS_F_RESTORED, 0);
}

// Offsets inside a blob of one service: its entry follows the global one.
constexpr size_t kLbsEntry = 572, kLbsRec = kLbsEntry + 16, kLbsElems = kLbsRec + 24;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

// A blob whose service entry is skipped (a type this reader does not know)
// brings lists for a service already here: its pool, members and virtual
// servers are refused one by one and the pool keeps the members it has.
TEST_F(LbExportTest, ListsForAServicePresentKeepItsMembers) {
  Configure();
  const std::vector<uint8_t> good = Export();
  std::vector<uint8_t> lists = good;
  Put32(lists, kLbsEntry, 77);
  EXPECT_EQ(PFLBImportGlobalConfig(lists.data(), uint32_t(lists.size())), 0u);
  l4lb_lbs* lbs = l4lb_lbs_find(kLbs);
  ASSERT_NE(lbs, nullptr);
  l4lb_pool_uuid* pn = l4lb_pool_find(lbs, kPool);
  ASSERT_TRUE(pn && pn->pool);
  EXPECT_EQ(pn->pool->count, 3u);
  EXPECT_EQ(hmap_count(lbs->pms), 3u);
  std::vector<uint8_t> again = Export();
  ASSERT_EQ(again.size(), good.size());
  EXPECT_TRUE(std::equal(again.begin() + kLbsEntry, again.end(), good.begin() + kLbsEntry));
}

TEST_F(LbExportTest, MalformedBlobsRestoreNothing) {
  Configure();
  const std::vector<uint8_t> good = Export();
  FreshEngine();
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
  } cases[] = {
      {"shorter than its header", [](std::vector<uint8_t>& b) { b.resize(15); }},
      {"header length past the buffer", [](std::vector<uint8_t>& b) { Put32(b, 4, uint32_t(b.size()) + 1); }},
      {"header length inside its own header", [](std::vector<uint8_t>& b) { Put32(b, 4, 8); }},
      {"more entries than the blob holds", [](std::vector<uint8_t>& b) { Put32(b, 8, 50); }},
      {"entry length past the blob", [](std::vector<uint8_t>& b) { Put32(b, kLbsEntry + 4, 1u << 20); }},
      {"entry shorter than its header", [](std::vector<uint8_t>& b) { Put32(b, kLbsEntry + 4, 8); }},
      {"record length differs from the entry's", [](std::vector<uint8_t>& b) { Put32(b, kLbsRec, 30); }},
      {"more elements than the record holds", [](std::vector<uint8_t>& b) { Put32(b, kLbsRec + 4, 41); }},
      {"element value runs past the record",
       [](std::vector<uint8_t>& b) {
         // The last element of the service (a counter): its length byte.
         b[kLbsEntry + 437 - 9] = 200;
       }},
      {"long element length past the record",
       [](std::vector<uint8_t>& b) {
         b[kLbsElems + 1] = 0;  // the uuid element in long form
         Put32(b, kLbsElems + 2, 0xfffffff0u);
       }},
      {"list item past its list",
       [](std::vector<uint8_t>& b) { Put32(b, kLbsEntry + 437 + 16 + 40, 4096); }},
      {"list claims more items than it holds",
       [](std::vector<uint8_t>& b) { Put32(b, kLbsEntry + 437 + 16 + 4, 3); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    c.spoil(bad);
    uint64_t next_id = lb_global.next_lbs_id;
    EXPECT_EQ(PFLBImportGlobalConfig(bad.data(), uint32_t(bad.size())), kLbFailure) << c.what;
    EXPECT_EQ(hmap_count(lb_global.lbs_map), 0u) << c.what;
    EXPECT_EQ(lb_global.next_lbs_id, next_id) << c.what;
  }
  // Unknown entry and element types are skipped: a newer writer's blob.
  std::vector<uint8_t> newer = good;
  Put32(newer, kLbsEntry + 437, 77);  // the port list becomes an unknown entry
  newer[kLbsElems + 18 + 10 + 10 + 6 + 3] = 99;  // the session limit's type
  EXPECT_EQ(PFLBImportGlobalConfig(newer.data(), uint32_t(newer.size())), 0u);
  l4lb_lbs* lbs = l4lb_lbs_find(kLbs);
  ASSERT_NE(lbs, nullptr);
  EXPECT_EQ(lbs->session_limit, 0u);
  EXPECT_TRUE(!lbs->lsp_configured || hmap_is_empty(lbs->lsp_configured));
  EXPECT_EQ(hmap_count(lbs->vs_by_uuid), 2u);
}

TEST_F(LbExportTest, MalformedPersistenceTablesRestoreNothing) {
  Configure();
  ClientCameAndWent();
  const std::vector<uint8_t> good = ExportPersistence();
  ASSERT_EQ(good.size(), 8u + 107);
  FreshEngine();
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
  } cases[] = {
      {"shorter than its header", [](std::vector<uint8_t>& b) { b.resize(7); }},
      {"length past the buffer", [](std::vector<uint8_t>& b) { Put32(b, 4, uint32_t(b.size()) + 1); }},
      {"more entries than it holds", [](std::vector<uint8_t>& b) { Put32(b, 0, 2); }},
      {"entry length past the table", [](std::vector<uint8_t>& b) { Put32(b, 8, 400); }},
      {"entry shorter than its header", [](std::vector<uint8_t>& b) { Put32(b, 8, 4); }},
      {"more elements than the entry holds", [](std::vector<uint8_t>& b) { Put32(b, 12, 11); }},
      {"element past the entry", [](std::vector<uint8_t>& b) { b[16 + 1] = 250; }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    c.spoil(bad);
    EXPECT_EQ(pf_import_tlv_sip_persist_table(kif(), bad.data(), uint32_t(bad.size())), EINVAL) << c.what;
    EXPECT_EQ(pflb_sip_count(kif()), 0u) << c.what;
  }
  // A buffer too small for the table is refused, not overrun.
  std::vector<uint8_t> small(good.size() - 1);
  Configure();
  ClientCameAndWent();
  auto* h = reinterpret_cast<pflb_sip_table_hdr*>(small.data());
  h->len = uint32_t(small.size());
  EXPECT_EQ(pf_export_tlv_sip_persist_table(kif(), h), ENOSPC);
}

// A balanced connection moved to another filter while its service waits
// for its connections, as after an upgrade, keeps its virtual server
// and member, counted as a session of each until it ends there; one whose
// virtual server this host does not have moves without them.
TEST_F(LbExportTest, MovedConnectionKeepsItsMember) {
  Configure();
  AwaitMovedConnections();
  ASSERT_EQ(Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = 40000}), PF_OUT).disposition,
            uint32_t(PF_DISP_PASS));
  ASSERT_EQ(States(), 1u);
  pf_state* was = kif()->state_list.first;
  auto* vs = static_cast<l4lb_vs*>(was->lb_vs);
  auto* pm = static_cast<l4lb_pm*>(was->lb_pool_member);
  ASSERT_NE(vs, nullptr);
  ASSERT_NE(pm, nullptr);
  ASSERT_EQ(pm->cur_sessions, 1u);
  const uint32_t refs = pm->ref_cnt;

  uint32_t v = 1100;
  ASSERT_EQ(pfioctl_buf(kif(), DIOCSETEXPORTVER, &v, sizeof v, 2), 0);
  uint32_t len = 0;
  ASSERT_EQ(PFGetSavedStateLen(glue_, &len), HXK_OK);
  std::vector<uint8_t> blob(len);
  ASSERT_EQ(PFExportState(glue_, blob.data(), &len), HXK_OK);
  blob.resize(len);

  struct Case {
    const char* what;
    bool foreign_vs;
  } cases[] = {{"its virtual server here", false}, {"a virtual server unknown here", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = blob;
    if (c.foreign_vs) {
      // The connection's virtual-server element: type 67, 16 bytes.
      std::vector<uint8_t> element = {67, 16};
      element.insert(element.end(), reinterpret_cast<const uint8_t*>(&kVs),
                     reinterpret_cast<const uint8_t*>(&kVs) + sizeof kVs);
      auto at = std::search(b.begin(), b.end(), element.begin(), element.end());
      ASSERT_NE(at, b.end());
      at[2] ^= 0xff;
    }
    pf_filter_glue* g = nullptr;
    const uint8_t vm[16] = {0x6b};
    ASSERT_EQ(PFRegisterFilter(&g, "nic-moved", vm, 1), HXK_OK);
    ASSERT_EQ(PFImportState(g, b.data(), uint32_t(b.size())), HXK_OK);
    pf_state* now = PFKif(g)->state_list.first;
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->lb_vs, c.foreign_vs ? nullptr : vs);
    EXPECT_EQ(now->lb_pool_member, c.foreign_vs ? nullptr : pm);
    EXPECT_EQ(pm->cur_sessions, c.foreign_vs ? 1u : 2u);
    EXPECT_EQ(vs->cur_sessions, c.foreign_vs ? 1u : 2u);
    EXPECT_EQ(PFUnregisterFilter(g), HXK_OK);
    EXPECT_EQ(pm->cur_sessions, 1u) << "the moved session ended with its filter";
    EXPECT_EQ(pm->ref_cnt, refs);
  }
}

// A persisted client moved with its connection, its service waiting for
// the connections as after an upgrade: the connection holds the
// client's entry on the new filter, so the entry outlives its server's
// timeout while the connection does, and the client's next connection
// there is given the same member.  An entry the connection does not name
// waits out the timeout and goes, and round robin chooses again.
TEST_F(LbExportTest, MovedPersistedClientKeepsItsMember) {
  Configure();
  AwaitMovedConnections();
  const Bytes syn = TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = 40000});
  ASSERT_EQ(Send(syn, PF_OUT).disposition, uint32_t(PF_DISP_PASS));
  auto* pm = static_cast<l4lb_pm*>(kif()->state_list.first->lb_pool_member);
  ASSERT_NE(pm, nullptr);
  uint32_t v = 1100;
  ASSERT_EQ(pfioctl_buf(kif(), DIOCSETEXPORTVER, &v, sizeof v, 2), 0);
  uint32_t len = 0;
  ASSERT_EQ(PFGetSavedStateLen(glue_, &len), HXK_OK);
  std::vector<uint8_t> blob(len);
  ASSERT_EQ(PFExportState(glue_, blob.data(), &len), HXK_OK);
  blob.resize(len);

  struct Case {
    const char* what;
    bool held;
  } cases[] = {{"the connection names its entry", true}, {"it names an entry unknown here", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = blob;
    if (!c.held) {
      // The connection's persistence element: type 72, 16 bytes.
      std::vector<uint8_t> element = {72, 16};
      element.insert(element.end(), reinterpret_cast<const uint8_t*>(&kVs),
                     reinterpret_cast<const uint8_t*>(&kVs) + sizeof kVs);
      auto at = std::search(b.begin(), b.end(), element.begin(), element.end());
      ASSERT_NE(at, b.end());
      at[2] ^= 0xff;
    }
    // The new filter's connection ids start from its own creation time.
    Advance(2);
    pf_filter_glue* g = nullptr;
    const uint8_t vm[16] = {0x6c};
    ASSERT_EQ(PFRegisterFilter(&g, "nic-moved", vm, 1), HXK_OK);
    pfi_kif* moved = PFKif(g);
    l4lb_lbs* lbs = l4lb_lbs_find(kLbs);
    pflb_kif_apply(moved, lbs);
    const uint64_t misses = lbs->counters[LBS_C_IMP_SIP_MISS];
    ASSERT_EQ(PFImportState(g, b.data(), uint32_t(b.size())), HXK_OK);
    ASSERT_NE(moved->state_list.first, nullptr);
    EXPECT_EQ(moved->state_list.first->lb_persist != nullptr, c.held);
    EXPECT_EQ(lbs->counters[LBS_C_IMP_SIP_MISS], misses + (c.held ? 0 : 1));
    EXPECT_EQ(UpgradeEvents().at(0), std::string("[IN PL UPGRADE] [State Info Import] [Migrate]  entries 1, version "
                                                 "1100, kif '") + moved->pfik_name + "'");

    // The connection outlives the server's persistence timeout.
    for (int step = 0; step < 2; ++step) {
      Advance(int(kPersistSeconds) * 2 / 3);
      ASSERT_EQ(SendOn(g, syn, PF_OUT).disposition, uint32_t(PF_DISP_PASS));
      pflb_purge_expired_persistence_entry(moved);
    }
    EXPECT_EQ(pflb_sip_count(moved), c.held ? 1u : 0u);
    ASSERT_EQ(SendOn(g, TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = 40001}), PF_OUT).disposition,
              uint32_t(PF_DISP_PASS));
    const l4lb_pm* given = nullptr;
    for (pf_state* s = moved->state_list.first; s; s = moved->state_list.next(s)) {
      const uint16_t port = htons(40001);
      if (s->lan.port == port || s->gwy.port == port || s->ext.port == port) {
        given = static_cast<const l4lb_pm*>(s->lb_pool_member);
      }
    }
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(given == pm, c.held);
    pflb_kif_apply(moved, nullptr);
    EXPECT_EQ(PFUnregisterFilter(g), HXK_OK);
  }
}

// Balanced connections move only into a service that an upgrade restored
// and that still waits for its connections.  A service configured on this
// host, as on the far end of a live migration, or one whose connections
// are already in, leaves them behind; the VM's other connections move all
// the same, and the client's persistence entry, no longer held, waits out
// its server's timeout.
TEST_F(LbExportTest, BalancedConnectionsMoveOnlyIntoAServiceWaitingForThem) {
  Configure();
  const Bytes balanced = TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = 40000});
  const Bytes plain = TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.99"}, Tcp{.sport = 40001});
  ASSERT_EQ(Send(balanced, PF_OUT).disposition, uint32_t(PF_DISP_PASS));
  ASSERT_EQ(Send(plain, PF_OUT).disposition, uint32_t(PF_DISP_PASS));
  ASSERT_EQ(States(), 2u);
  auto* pm = static_cast<l4lb_pm*>(kif()->state_list.first->lb_pool_member);
  if (!pm) pm = static_cast<l4lb_pm*>(kif()->state_list.next(kif()->state_list.first)->lb_pool_member);
  ASSERT_NE(pm, nullptr);
  const std::vector<uint8_t> blob = SavedState();
  const std::string ignored = "DLB flows ignored because Valtry is not supported";

  struct Case {
    const char* what;
    bool restored, connections_in, moves;
  } cases[] = {
      {"restored by an upgrade, waiting for its connections", true, false, true},
      {"configured on this host", false, false, false},
      {"restored, its connections already in", true, true, false},
  };
  l4lb_lbs* lbs = l4lb_lbs_find(kLbs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.restored) lbs_flags_set(lbs, LBS_F_RESTORED);
    else lbs_flags_clear(lbs, LBS_F_RESTORED);
    if (c.connections_in) PFLBStateImportPostOp();
    Advance(2);
    pf_filter_glue* g = nullptr;
    const uint8_t vm[16] = {0x6d};
    ASSERT_EQ(PFRegisterFilter(&g, "nic-moved", vm, 1), HXK_OK);
    pfi_kif* moved = PFKif(g);
    pflb_kif_apply(moved, lbs);
    const size_t lines = LogCount(ignored);
    ASSERT_EQ(PFImportState(g, blob.data(), uint32_t(blob.size())), HXK_OK);
    EXPECT_EQ(LogCount(ignored), lines + (c.moves ? 0 : 1));
    uint32_t with_member = 0, without = 0;
    for (pf_state* s = moved->state_list.first; s; s = moved->state_list.next(s)) {
      ++(s->lb_pool_member ? with_member : without);
    }
    EXPECT_EQ(with_member, c.moves ? 1u : 0u);
    EXPECT_EQ(without, 1u) << "the unbalanced connection moves in every case";
    EXPECT_EQ(pm->cur_sessions, c.moves ? 2u : 1u);
    const std::vector<int64_t> left = RemainingOn(moved);
    ASSERT_EQ(left.size(), 1u);
    if (c.moves) {
      EXPECT_EQ(left[0], -1) << "held by the moved connection";
    } else {
      EXPECT_GT(left[0], int64_t(kPersistSeconds) - 5);
      EXPECT_LE(left[0], int64_t(kPersistSeconds));
    }
    pflb_kif_apply(moved, nullptr);
    EXPECT_EQ(PFUnregisterFilter(g), HXK_OK);
    EXPECT_EQ(pm->cur_sessions, 1u);
  }
}

// The upgrade's order end to end: the configuration saved with the
// filter's state, the module's balancer replaced, the configuration
// restored, then the filter's state.  The balanced connection comes back
// to the restored virtual server and member; once the state import has
// ended, the same state brings it no more.
TEST_F(LbExportTest, AnUpgradeBringsBalancedConnectionsBackToTheRestoredService) {
  Configure();
  ASSERT_EQ(Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.80"}, Tcp{.sport = 40000}), PF_OUT).disposition,
            uint32_t(PF_DISP_PASS));
  const std::vector<uint8_t> state = SavedState();
  const std::vector<uint8_t> config = Export();
  rw_wlock(&pf_task_lock);
  pf_drain_states(kif());
  rw_wunlock(&pf_task_lock);
  FreshEngine();
  ASSERT_EQ(PFLBImportGlobalConfig(config.data(), uint32_t(config.size())), 0u);
  l4lb_lbs* lbs = l4lb_lbs_find(kLbs);
  ASSERT_NE(lbs, nullptr);
  const l4lb_vs* vs = l4lb_vs_find(lbs, kVs);
  ASSERT_NE(vs, nullptr);

  struct Step {
    const char* what;
    bool import_ended, comes_back;
  } steps[] = {{"while the service waits for its connections", false, true},
               {"after the state import has ended", true, false}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.import_ended) PFLBStateImportPostOp();
    Advance(2);
    pf_filter_glue* g = nullptr;
    const uint8_t vm[16] = {0x6e};
    ASSERT_EQ(PFRegisterFilter(&g, "nic-upgraded", vm, 1), HXK_OK);
    pfi_kif* moved = PFKif(g);
    pflb_kif_apply(moved, lbs);
    ASSERT_EQ(PFImportState(g, state.data(), uint32_t(state.size())), HXK_OK);
    pf_state* s = moved->state_list.first;
    if (st.comes_back) {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->lb_vs, vs);
      ASSERT_NE(s->lb_pool_member, nullptr);
      EXPECT_EQ(static_cast<const l4lb_pm*>(s->lb_pool_member)->cur_sessions, 1u);
    } else {
      EXPECT_EQ(s, nullptr);
    }
    pflb_kif_apply(moved, nullptr);
    EXPECT_EQ(PFUnregisterFilter(g), HXK_OK);
  }
}

}  // namespace
}  // namespace lumo::testing
