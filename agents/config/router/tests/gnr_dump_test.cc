// The router channel's message dump: the text of each message kind, and
// short or lying messages printing less instead of reading past them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/config/router/gnr_dump.h"
#include "agents/config/router/gnr_msg.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/gnl2_peer.h"
#include "common/testing/log_capture.h"

namespace CfgAgent {
namespace {

using testing::Hex;
using Bytes = std::vector<uint8_t>;

std::string Dump(const Bytes& m) { return FormatGnrMessage(m.data(), m.size()); }

// Two hex digits stand for one byte, so Zeros(60) after a four-byte name fills a 64-byte name
// field.
std::string Zeros(size_t n) { return std::string(2 * n, '0'); }

// Each message is written out as hex with its own header and record lengths, which the dump uses
// to step from record to record. The configure case, for example, has 29 bytes: a 4-byte header
// and items of 8, 13 and 4. A record or item type the dump does not know prints one line with its
// type and length and no newline after it, so the next record's text follows directly.
TEST(GnrDumpTest, MessagesOfEachKind) {
  const std::string name = "6d656e74";  // "ment"
  struct Case {
    const char* what;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"full sync end", "000c 0004", ""},
      {"full sync marker", "000b 0005 01", ""},
      {"init", "0001 0004", "\tINIT: len = 4\n"},
      {"error", "0007 0004", "\tERROR NOTIFICATION: len = 4\n"},
      {"configure", "0002 001d 0001 0008 00000000 0002 000d 00000007 0a000001 01 0009 0004",
       "\tCONFIGURE: len = 29\n\tConfigure max message length: len = 8\n"
       "\tGNRID:7 Controller IP: 10.0.0.1 Operation:DEL \n\tConfigure: unsupported item type 9, len 4"},
      {"link change", "0003 0011 00000000 00 00000005 c0a80001",
       "\tLINK CHANGE: len = 17\n\tOP:UP\n\tNumber of GNRs: 1\n\tGNRs:\tGNR ID :5\tIP: 192.168.0.1 \n"},
      {"instance list", "0008 0055 0001 004d 00001388 " + name + Zeros(60) + Zeros(9),
       "\tGNR INSTANCE LIST: len = 85\n\tTYPE:ADD\n\tNumber of GNRs: 1\n\tGNRs:\tGNR NAME : ment, GNR ID :5000\n"},
      {"flush with command 2", "0006 000e 0006 000a 00000007 02 01",
       "\tGENERIC FLUSH: len = 10\n\tGnrID:7 \n\tCmd: UNSPECIFIED\n\tType:Soft\n"},
      {"query", "0005 0016 0007 0009 00000007 03 0009 0004 0007 0005 ff",
       "\tGENERIC QUERY: len = 9\n\tGnrID:7 \n\tCmd: ALL ARP\n\tQuery: unsupported data type 9, len 4"
       "\tGENERIC QUERY: len = 5\n"},
      // Each record's own length, whatever the message says.
      {"route then LIF update", "0004 00a0 0005 0014 00000007 0002 0003" + Zeros(8) + "0004 0084 00000007 01 02" +
                                    Zeros(122),
       "\tROUTE UPDATE: len = 20\n\tGnrID:7 \n\tNum of removed entries: 2\n\tNum of added entries: 3\n"
       "\tLIF UPDATE: len = 132\n\tGnrID:7 \n\tNum of removed entries: 2\n\tNum of added entries: 1\n"},
      {"full-sync request", "0004 001d 0003 0019" + Zeros(16) + "ffffffff 02",
       "\tINSTANCE REPORT: len = 25\n\tGNRID: 4294967295, Change: JOIN\n"},
      {"connection update and an unknown record", "0004 0014 000f 000a 03 04 0000 0000 0063 0006 0000",
       "\tCONNECTION UPDATE: len = 10\n\tNum of removed entries: 4\n\tNum of added entries: 3\n\n"
       "\tUpdate: unsupported data type 99, len 6"},
      {"prefix list", "0004 0054 001e 0050 " + name + Zeros(60) + "00000009 0002 0000" + Zeros(4),
       "\tPrefixList UPDATE: len = 80\n\tPrefix index: 9\n\tPrefix name: ment\n\tNum of entries: 2\n"},
      {"multicast", "0004 004c 001d 0048" + Zeros(48) + "00000007 01 e0000000 08 007d 000a 0001 0002" + Zeros(2),
       "\tMulticast UPDATE: len = 72\n\tGnrID:7\n\tEnabled status :1\n"
       "\tOuter Multicast Group Start Address : 224.0.0.0\n\tOuter Multicast Group Prefix Length :8\n"
       "\tQuerier Interval :125\n\tQuery Max Response Time :10\n\tLast MBR Query Interval :1\n"
       "\tRobustness Variable :2\n"},
  };
  // The heading "GNR Message" comes first for every kind, so the table leaves it out and it is put
  // in front here. The case's name labels a failure, as all cases share this one check.
  for (const Case& c : cases) EXPECT_EQ(Dump(Hex(c.bytes)), std::string("GNR Message\n") + c.text) << c.what;
}

// The router id is read in network order, but the tunable's value in the byte order of the host:
// the bytes 2a 00 00 00 print as 42 on a little-endian machine, where network order would give
// 704643072.
TEST(GnrDumpTest, TunableValuesAreReadAsStored) {
  // The record's 76 bytes are a 4-byte header, a 4-byte id, 64 bytes of name and a 4-byte value;
  // the message header makes it 80.
  Bytes m = Hex("0004 0050 0012 004c 00000007" + std::string(128, '0') + "2a000000");
  // Offset 12 is where the name starts: after the message header, the record header and the id, 4
  // bytes each. The zeros left behind it end the name.
  std::memcpy(m.data() + 12, "arp-timeout", 11);
  EXPECT_EQ(Dump(m), "GNR Message\n\tTunable UPDATE: len = 76\n\tGnrID:7\n\tCount :1 \n\tEntries: \n"
                     "Tunable name: arp-timeout, Value: 42\n");
}

TEST(GnrDumpTest, TheTextEndsAtItsLimit) {
  // A record of length 0 is its own successor: its line repeats until the
  // part is full, the last one cut.
  const std::string text = Dump(Hex("0004 0008 0063 0000 0000"));
  // The line is 40 characters long and has no newline, so its copies join directly.
  const std::string line = "\tUpdate: unsupported data type 99, len 0";
  std::string repeated;
  while (repeated.size() < 499) repeated += line;
  // The limit of 499 characters counts the part after the heading: twelve whole lines make 480,
  // and the thirteenth is cut after 19.
  EXPECT_EQ(text, "GNR Message\n" + repeated.substr(0, 499));
}

// Reading is bounded by both the length in the message header and the bytes that arrived,
// whichever is smaller. With a stated length of 10 and 12 bytes received, only 2 bytes of the
// record's body count, so the router id is not printed. A record's own length is printed as it
// stands, even when it is larger than the message: the 64 in the LIF case.
TEST(GnrDumpTest, ShortMessagesPrintLessInsteadOfReadingPast) {
  struct Case {
    const char* what;
    std::string bytes;
    size_t received;  // of the bytes, what the dump is told arrived
    const char* text;
  } cases[] = {
      {"no whole header", "00", 1, ""},
      {"flush cut after the id", "0006 000e 0006 000a 00000007 02 01", 12,
       "\tGENERIC FLUSH: len = 10\n\tGnrID:7 \n"},
      {"record longer than the message", "0004 000e 0004 0040 00000007 0102", 14,
       "\tLIF UPDATE: len = 64\n\tGnrID:7 \n\tNum of removed entries: 2\n\tNum of added entries: 1\n"},
      {"message length below what arrived", "0004 000a 0004 000c 00000007 0102", 12, "\tLIF UPDATE: len = 12\n"},
      {"instance list counting more entries than arrived", "0008 0055 0001 004d 00001388 6d", 13,
       "\tGNR INSTANCE LIST: len = 85\n\tTYPE:ADD\n\tNumber of GNRs: 1\n\tGNRs:"},
      {"link change without its op", "0003 0008 00000000", 8, "\tLINK CHANGE: len = 8\n"},
  };
  for (const Case& c : cases) {
    // The vector built from this one ends exactly at the received count, so a memory checker can
    // notice a read beyond it; passing a smaller size with the full buffer would hide that.
    Bytes m = Hex(c.bytes);
    // What is past `received` is not the message's: the dump must not see it.
    const Bytes exact(m.begin(), m.begin() + static_cast<long>(c.received));
    EXPECT_EQ(FormatGnrMessage(exact.data(), exact.size()), std::string("GNR Message\n") + c.text) << c.what;
  }
}

TEST(GnrDumpTest, LogsAtDebugOnly) {
  const Bytes m = Hex("0001 0004");
  // The log level is a global shared with the other tests, so it is put back before the check
  // below.
  const int saved = cfgAgentLogLevel;
  ozn::testing::LogCapture log;
  cfgAgentLogLevel = LEVEL_INFO;
  DumpGnrMessage(m.data(), m.size());
  cfgAgentLogLevel = LEVEL_DEBUG;
  DumpGnrMessage(m.data(), m.size());
  cfgAgentLogLevel = saved;
  // The same message is dumped twice, at info and at debug level. A count of 2 would mean the
  // level is ignored, 0 that debug prints nothing.
  EXPECT_EQ(ozn::testing::CountOf(log.Stop(), "INIT: len = 4"), 1u);
}

}  // namespace
}  // namespace CfgAgent
