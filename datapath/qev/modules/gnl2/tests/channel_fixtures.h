// Byte fixtures of the overlay channel "gnl2_hxklink", shared by the
// module's tests and the configuration agent's: what the agent sends, and
// what the module sends, as whole messages (hexadecimal, spaces ignored).
#pragma once

namespace gnl2fixtures {

// Pairs a label with one whole message in network byte order: a 16-bit type, a 16-bit length that
// includes these four header bytes, then the body. Where the body holds TLVs, each has the same
// kind of header and counts itself in its length. "state query" shows both: total 0008 is the
// 4-byte header plus one empty TLV of length 0004. Changing a body means correcting every length
// around it.
struct Fixture {
  // Says in words what the message means; it is not part of the bytes.
  const char* name;
  // Spaces may separate bytes but not split one, as digits are read in pairs. Longer messages are
  // adjacent literals that the compiler joins into one string. "vtep learned, one removed one
  // added" has two 19-byte entries after 14 bytes of fields and header, giving 52, its TLV length
  // 0034.
  const char* hex;
};

// Agent to module.
constexpr Fixture kAgentMessages[] = {
    {"vni join", "0003 000d 00000007 00001389 01"},
    {"link up", "0004 000f 00000007 00 00001389 01 01"},
    {"link down", "0004 000f 00000007 01 00001389 01 01"},
    {"state query", "000b 0008 0001 0004"},
    {"session open", "000d 000d 0001 0009 01 01020304"},
    {"rd join global", "000e 001a 00000007 01 00112233445566778899aabbccddeeff 01"},
    {"global replication on", "0010 0009 00000007 01"},
    {"controller ip", "03e9 0010 00000007 00001389 0a000009"},
    {"init config", "0002 0028 0001 0006 0ff5 0003 0006 03e8 0004 0006 0064 0005 0006 0014 0006 0006 02d0 0007 0006 0258"},
    {"rd id config", "0002 0020 0103 001c 00000007 00001389 0000000000000001 0000000000000002"},
    {"mac limit config", "0002 0014 0105 0010 00000007 00001389 00000800"},
    {"rd list of one", "0005 001d 000a 0019 00000007 00 0000000000000001 0000000000000002"},
    {"rd list empty", "0005 000d 000a 0009 00000007 00"},
    {"vtep update, one added",
     "0005 0025 0005 0021 00000007 00001389 0000 c0000202 00000006 c0000200 020000000002 00"},
    {"vm mac update behind a group",
     "0005 0026 0004 0022 00000007 00001389 0000 02000000aa01 ffffffffffff 00000000 00000009"},
};

// Module to agent.
constexpr Fixture kModuleMessages[] = {
    {"open ack", "000d 000d 0001 0009 02 01020304"},
    {"full sync end", "000d 000d 0001 0009 03 01020304"},
    {"vni join report", "0003 000d 00000007 00001389 01"},
    {"vni leave report", "0003 000d 00000007 00001389 00"},
    {"instance join", "000f 0009 00000007 01"},
    {"state report in sync", "000c 0009 0001 0005 00"},
    {"state report out of sync", "000c 0009 0001 0005 01"},
    {"vm ip learned", "0005 001c 0002 0018 00000007 00001389 0000 0a000001 02000000aa01"},
    {"vm mac learned", "0005 0026 0004 0022 00000007 00001389 0000 02000000aa01 020000000001 c0000201 00000000"},
    {"vtep learned, one removed one added",
     "0005 0038 0005 0034 00000007 00001389 0001"
     " c0000201 00000005 c0000200 020000000001 00"
     " c0000202 00000006 c0000200 020000000002 00"},
    {"rd vtep learned (global)",
     "0005 0032 0009 002e 00000000000000000000000000000000 00000007 01 0000"
     " c0000201 00000005 c0000200 020000000001 00"},
};

}  // namespace gnl2fixtures
