// The packet-filter command set: one row per command number, read by the
// dispatcher for its access check, its locks and its trace line, and by
// the length check that callers holding a buffer run first.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "pf_attr.h"
#include "pf_fqdn.h"
#include "pf_ioctl.h"
#include "pf_ioctl_alg.h"

namespace lumo {

namespace {

using enum PfCmdAccess;
using enum PfCmdKind;
using enum PfCmdFamily;

// Named after the command, except DIOCADDDOMAIN2IPMAP and 0xC030447D,
// which the entry trace calls "UNKNOWN".
const PfCmdInfo kCommands[] = {
    {0x20004401, "DIOCSTART", kWrite, false, kNoEffect},
    {0x20004402, "DIOCSTOP", kWrite, false, kNoEffect},
    {0xC5404404, "DIOCADDRULE", kWrite, true, kRun},
    {0xC5404406, "DIOCGETRULES", kRead, false, kRun, kRules},
    {0xC5404407, "DIOCGETRULE", kReadUnlessClear, false, kRun, kRules},
    {0xC0D84412, "DIOCCLRSTATES", kWrite, false, kRun},
    {0xC0084413, "DIOCGETSTATE", kRead, false, kRun},
    {0xC0104414, "DIOCSETSTATUSIF", kWrite, false, kRun, kStatus},
    {0xC2804415, "DIOCGETSTATUS", kRead, false, kRun, kStatus},
    {0x20004416, "DIOCCLRSTATUS", kWrite, false, kUnsupported},
    {0xC04C4417, "DIOCNATLOOK", kRead, false, kUnsupported},
    {0xC0044418, "DIOCSETDEBUG", kWrite, false, kRun, kStatus},
    {0xC0304419, "DIOCGETSTATES", kRead, false, kRun},
    {0xC540441A, "DIOCCHANGERULE", kWrite, false, kRun},
    {0xC008441D, "DIOCSETTIMEOUT", kWrite, false, kRun, kStatus},
    {0xC008441E, "DIOCGETTIMEOUT", kRead, false, kRun, kStatus},
    {0xC0084425, "DIOCADDSTATE", kWrite, false, kUnsupported},
    {0x20004426, "DIOCCLRRULECTRS", kWrite, false, kRun, kRules},
    {0xC0084427, "DIOCGETLIMIT", kRead, false, kRun, kStatus},
    {0xC0084428, "DIOCSETLIMIT", kWrite, false, kRun, kStatus},
    {0xC0D84429, "DIOCKILLSTATES", kWrite, false, kUnsupported},
    {0x2000442A, "DIOCSTARTALTQ", kWrite, false, kUnsupported},
    {0x2000442B, "DIOCSTOPALTQ", kWrite, false, kUnsupported},
    {0xC100442D, "DIOCADDALTQ", kWrite, false, kUnsupported},
    {0xC100442F, "DIOCGETALTQS", kRead, false, kUnsupported},
    {0xC1004430, "DIOCGETALTQ", kRead, false, kUnsupported},
    {0xC1004431, "DIOCCHANGEALTQ", kWrite, false, kUnsupported},
    {0xC0184432, "DIOCGETQSTATS", kRead, false, kUnsupported},
    {0xC0B84433, "DIOCBEGINADDRS", kWrite, true, kRun, kPool},
    {0xC0B84434, "DIOCADDADDR", kWrite, true, kRun, kPool},
    {0xC0B84435, "DIOCGETADDRS", kRead, true, kRun, kPool},
    {0xC0B84436, "DIOCGETADDR", kRead, true, kRun, kPool},
    {0xC0B84437, "DIOCCHANGEADDR", kWrite, true, kUnsupported},
    {0xC084443A, "DIOCGETRULESETS", kRead, false, kRun, kRules},
    {0xC084443B, "DIOCGETRULESET", kRead, false, kRun, kRules},
    {0xC0B0443C, "DIOCRCLRTABLES", kReadIfDryRun, true, kRun},
    {0xC0B0443D, "DIOCRADDTABLES", kReadIfDryRun, true, kRun},
    {0xC0B0443E, "DIOCRDELTABLES", kReadIfDryRun, true, kRun},
    {0xC0B0443F, "DIOCRGETTABLES", kRead, true, kRun},
    {0xC0B04440, "DIOCRGETTSTATS", kRead, true, kRun},
    {0xC0B04441, "DIOCRCLRTSTATS", kReadIfDryRun, true, kRun},
    {0xC0B04442, "DIOCRCLRADDRS", kReadIfDryRun, true, kRun},
    {0xC0B04443, "DIOCRADDADDRS", kReadIfDryRun, true, kRun},
    {0xC0B04444, "DIOCRDELADDRS", kReadIfDryRun, true, kRun},
    {0xC0B04445, "DIOCRSETADDRS", kReadIfDryRun, true, kUnsupported},
    {0xC0B04446, "DIOCRGETADDRS", kRead, true, kRun},
    {0xC0B04447, "DIOCRGETASTATS", kRead, true, kRun},
    {0xC0B04448, "DIOCRCLRASTATS", kWrite, true, kRun},
    {0xC0B04449, "DIOCRTSTADDRS", kRead, true, kRun},
    {0xC0B0444A, "DIOCRSETTFLAGS", kReadIfDryRun, false, kRun},
    {0xC0B0444B, "DIOCRGETTFLAGS", kRead, false, kRun},
    {0xC0B0444D, "DIOCRINADEFINE", kWrite, true, kRun},
    {0x2000444E, "DIOCOSFPFLUSH", kWrite, false, kUnsupported},
    {0xC088444F, "DIOCOSFPADD", kWrite, false, kUnsupported},
    {0xC0884450, "DIOCOSFPGET", kRead, false, kUnsupported},
    {0xC0184451, "DIOCXBEGIN", kWrite, true, kRun},
    {0xC0184452, "DIOCXCOMMIT", kWrite, true, kRun},
    {0xC0184453, "DIOCXROLLBACK", kWrite, true, kRun},
    {0xC0104454, "DIOCGETSRCNODES", kRead, false, kUnsupported},
    {0x20004455, "DIOCCLRSRCNODES", kWrite, false, kUnsupported},
    {0xC0044456, "DIOCSETHOSTID", kWrite, false, kNoEffect},
    {0xC0284457, "DIOCIGETIFACES", kRead, false, kUnsupported},
    {0xC0284459, "DIOCSETIFFLAG", kWrite, false, kUnsupported},
    {0xC028445A, "DIOCCLRIFFLAG", kWrite, false, kRun, kStatus},
    {0xC0C8445B, "DIOCKILLSRCNODES", kWrite, false, kUnsupported},
    {0xC014445C, "DIOCGIFSPEED", kRead, false, kUnsupported},
    {0xC0B0445C, "DIOCRSETADDRVALID", kReadIfDryRun, true, kRun},
    {0xC030445D, "DIOCADDSTATES", kWrite, false, kRun},
    {0xC0B0445D, "DIOCRGETADDRVALID", kRead, true, kRun},
    {0xC010445E, "DIOCRULESETSEXPORT", kWrite, false, kRun},
    {0xC070445F, "DIOCSETSPOOFGUARD", kWrite, false, kRun},
    {0x20004460, "DIOCCLRSPOOFGUARD", kWrite, false, kRun},
    {0xC0704461, "DIOCCHKSPOOFGUARD", kRead, false, kRun},
    {0xC0084462, "DIOCADDALGS", kWrite, false, kRun},
    {0xC0084463, "DIOCGETALGS", kWrite, false, kRun},
    {0xC0084464, "DIOCDELALGS", kWrite, false, kRun},
    {0xC0084465, "DIOCADDALGPORTS", kWrite, false, kRun},
    {0xC0084466, "DIOCGETALGPORTS", kWrite, false, kRun},
    {0xC0104467, "DIOCTABLESEXPORT", kWrite, false, kRun},
    {0xC0104468, "DIOCTABLESIMPORT", kWrite, true, kRun},
    {0xC0304469, "DIOCEXPORTSTATES", kRead, false, kRun},
    {0xC030446A, "DIOCGETFLOWS", kRead, false, kRun},
    {0xC008446B, "DIOCSETSTATEACTION", kWrite, false, kRun},
    {0xC008446C, "DIOCGETDEFAULTSTATEACTION", kWrite, false, kRun},
    {0xC008446D, "DIOCSETDEFAULTSTATEACTION", kWrite, false, kRun},
    {0xC008446E, "DIOCGETKIFFLAGS", kRead, false, kRun, kStatus},
    {0xC008446F, "DIOCSETKIFFLAGS", kWrite, false, kRun, kStatus},
    {0xC0044470, "DIOCGETEXPORTVER", kWrite, false, kRun},
    {0xC0044471, "DIOCSETEXPORTVER", kWrite, false, kRun},
    {0xC05C4472, "DIOCGETTIMEOUTS", kRead, false, kRun, kStatus},
    {0xC05C4473, "DIOCSETTIMEOUTS", kWrite, false, kRun, kStatus},
    {0xC0104474, "DIOCSETSPOOFGUARDADDRS", kWrite, false, kRun},
    {0xC0104475, "DIOCGETSPOOFGUARDADDRS", kRead, false, kRun},
    {0xC0404476, "DIOCSETSPOOFGUARDCTL", kWrite, false, kRun},
    {0xC0404477, "DIOCGETSPOOFGUARDCTL", kRead, false, kRun},
    {0xC7304479, "DIOCGETKIFCOUNTERS", kRead, false, kRun, kStatus},
    {0xC730447A, "DIOCSETKIFCOUNTERS", kRead, false, kRun, kStatus},
    {0xC018447C, "DIOCGETCPSSTATS", kRead, false, kRun},
    {0xC030447D, nullptr, kWrite, false, kNoEffect},
    {0xC030447E, "DIOCEXPORTATTRIBUTES", kRead, false, kNoEffect},
    {0xC004447F, "DIOCSETFAILPOLICY", kWrite, false, kRun, kStatus},
    {0xC0044480, "DIOCGETFAILPOLICY", kWrite, false, kRun, kStatus},
    {0xC0024482, "DIOCDEBUGCOMPONENT", kWrite, false, kRun, kStatus},
    {0xC0174483, "DIOCDEBUGSTATUS", kWrite, false, kRun, kStatus},
    {0xC5484484, "DIOCGETKIFCOUNTERSV5", kRead, false, kRun, kStatus},
    {0xC5484485, "DIOCSETKIFCOUNTERSV5", kRead, false, kRun, kStatus},
    {0xC5504486, "DIOCGETKIFCOUNTERSV6", kRead, false, kRun, kStatus},
    {0xC5504487, "DIOCSETKIFCOUNTERSV6", kRead, false, kRun, kStatus},
    {0xC5B84488, "DIOCGETKIFCOUNTERSV500", kRead, false, kRun, kStatus},
    {0xC5B84489, "DIOCSETKIFCOUNTERSV500", kRead, false, kRun, kStatus},
    {0xC008448C, "DIOCSETSTATEATTR", kWrite, false, kRun},
    {0xC078448D, "DIOCGETSTATEATTR", kWrite, false, kNoEffect},
    {0xC078448E, "DIOCGETSTATEATTRINFO", kWrite, false, kRun},
    {0xC09C4494, "DIOCGETRULESTATS", kRead, false, kRun, kRules},
    {0xC0044496, nullptr, kWrite, true, kRun},
    {0xC0084497, "DIOCGETTOTALFQDN", kRead, true, kRun},
    {0xC0384498, "DIOCGETFQDNENTRY", kRead, true, kRun},
    {0xC4584499, "DIOCGETUUIDENTRY", kRead, true, kRun},
    {0xC008449A, "DIOCEXPORTTLVTABLES", kWrite, false, kRun},
    {0xC008449B, "DIOCEXPORTTLVRULES", kWrite, false, kRun},
    {0xC008449C, "DIOCEXPORTTLVSTATES", kWrite, false, kRun},
    {0xC030449D, "DIOCEXPORTTLVATTRS", kWrite, false, kRun},
    {0xC008449E, "DIOCEXPORTTLVALGS", kWrite, false, kRun},
    {0xC008449F, "DIOCEXPORTTLVALGPORTS", kWrite, false, kRun},
    {0xC00844A0, "DIOCEXPORTTLVMISCS", kWrite, false, kUnsupported},
    {0xC00844A1, "DIOCIMPORTTLVTABLES", kWrite, true, kRun},
    {0xC00844A2, "DIOCIMPORTTLVRULES", kWrite, false, kUnsupported},
    {0xC00844A3, "DIOCIMPORTTLVSTATES", kWrite, false, kUnsupported},
    {0xC03044A4, "DIOCIMPORTTLVATTRS", kWrite, false, kRun},
    {0xC00844A5, "DIOCIMPORTTLVALGS", kWrite, false, kRun},
    {0xC00844A6, "DIOCIMPORTTLVALGPORTS", kWrite, false, kRun},
    {0xC00844A7, "DIOCIMPORTTLVMISCS", kWrite, false, kUnsupported},
    {0xC00444A8, "DIOCDELETEFQDNTREE", kRead, true, kRun},
    {0xC00844A9, "DIOCEXPORTFQDNS", kWrite, true, kRun},
    {0xC00844AA, "DIOCIMPORTTLVFQDNS", kWrite, true, kRun},
    {0xC02444AB, "DIOCSETFLOODCFG", kWrite, false, kRun},
    {0xD08844AC, "DIOCGETFLOODSTAT", kRead, false, kRun},
    {0xD08844AD, "DIOCSETFLOODSTAT", kWrite, false, kRun},
    {0xC03044AE, "DIOCIMPORTTLVATTRSOLD", kWrite, false, kRun},
    {0xC05444AF, "DIOCADDUID2SIDMAP", kRead, false, kRun},
    {0xC05444B0, "DIOCDELUID2SIDMAP", kRead, false, kRun},
    {0xC05444B1, "DIOCDUMPUID2SIDMAP", kRead, false, kRun},
    {0xC00844B2, "DIOCEXPORTTLVSIDCACHE", kWrite, false, kRun},
    {0xC00844B3, "DIOCIMPORTTLVSIDCACHE", kWrite, false, kRun},
    {0xC01044B4, "DIOCSETDNSPROFILE", kRead, true, kRun},
    {0xC01044B5, "DIOCGETDNSPROFILE", kRead, true, kRun},
    {0xC00844B6, "DIOCEXPORTFQDNVMNODEPROP", kWrite, true, kRun},
    {0xC00844B7, "DIOCIMPORTFQDNVMNODEPROP", kWrite, true, kRun},
    {0xC00844B8, "DIOCKIFFPFLAG", kRead, true, kRun, kStatus},
    {0xC1E544B9, "DIOCGETLBCONFIG", kRead, false, kRun},
    {0xCE6944BA, "DIOCGETLBCONFIGSIZE", kRead, false, kRun},
    {0xD67D44BB, "DIOCGETLBSTAT", kRead, false, kRun},
    {0xD67D44BC, "DIOCGETLBSTATSIZE", kRead, false, kRun},
    {0xD67D44BD, "DIOCCLRLBSTAT", kRead, false, kRun},
    {0xC06844BE, "DIOCGETRTTDATA", kWrite, false, kRun},
    {0xC00C44BF, "DIOCEXPORTTLVSOURCEHOST", kWrite, false, kRun},
    {0xC00C44C0, "DIOCIMPORTTLVSOURCEHOST", kWrite, false, kRun},
    {0xC00844C1, nullptr, kWrite, false, kRun},
    {0xC00844C2, nullptr, kWrite, false, kRun},
    {0xC00444C8, "DIOCSETIDSMODE", kRead, true, kRun, kStatus},
    {0xC00444C9, "DIOCGETIDSMODE", kRead, true, kRun, kStatus},
};

// Records of 8192 bytes or more keep only their size modulo 8192 in the
// command number.
size_t RecordSize(uint32_t cmd) {
  // The commands listed here have records too large for the 13 size bits of a command number, so
  // their sizes are spelled out. The rest carry their true size.
  switch (cmd) {
    case DIOCGETFLOODSTAT:
    case DIOCSETFLOODSTAT:
      return sizeof(pfioc_floodstat);
    case DIOCGETLBCONFIGSIZE:
      // The number itself carries 0xE69 = 3689, which is 20073 - 2 * 8192. Using that value would
      // accept a buffer far too short for the record.
      return 20073;
    case DIOCGETLBSTAT:
    case DIOCGETLBSTATSIZE:
    case DIOCCLRLBSTAT:
      // Likewise 0x167D = 5757 in the number stands for 5757 + 2 * 8192 = 22141.
      return 22141;
    default:
      // Bits 16 to 28 are the size and the three above them the direction. 0xC5404404 gives 0x540
      // = 1344 bytes, and 0x20004401 gives 0, a command without a record.
      return (cmd >> 16) & 0x1fff;
  }
}

// What must be there before the counts a record carries can be read: the
// command's size, or a head larger than its size says.
size_t HeadSize(uint32_t cmd) { return cmd == DIOCSETSTATEATTR ? sizeof(pfioc_state_attr) : RecordSize(cmd); }

// Copied bytewise, so the record needs no alignment. The caller must know that off + 4 bytes are
// there; the length check has proved only the fixed part.
uint32_t U32At(const void* rec, size_t off) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t*>(rec) + off, 4);
  return v;
}

// Bytes an inline array adds behind the fixed record, from the counts the
// record carries; only the fixed part has been checked when this runs.
uint64_t InlineBytes(uint32_t cmd, const void* rec) {
  // Table commands are recognised by their own list, which also gives the size of one element. A
  // zero or negative element count adds nothing, and the product is formed in 64 bits so that a
  // large count cannot wrap to a small size.
  if (const PfTableCmdInfo* t = pf_find_table_cmd(cmd)) {
    auto* io = static_cast<const pfioc_table*>(rec);
    return io->pfrio_size > 0 ? uint64_t(io->pfrio_size) * uint64_t(t->esize) : 0;
  }
  // The algorithm commands size their own records; being asked before the switch, their answer is
  // final, even when it is 0.
  if (pf_ioctl_is_alg_cmd(cmd)) return pf_ioctl_alg_inline_bytes(cmd, rec);
  switch (cmd) {
    case DIOCXBEGIN:
    case DIOCXCOMMIT:
    case DIOCXROLLBACK: {
      // The count is signed. Without the test, -1 would turn into a huge unsigned number once
      // widened.
      int32_t n = static_cast<const pfioc_trans*>(rec)->size;
      return n > 0 ? uint64_t(n) * sizeof(pfioc_trans_e) : 0;
    }
    case DIOCSETSPOOFGUARDADDRS:
    case DIOCGETSPOOFGUARDADDRS:
      return uint64_t(static_cast<const pfioc_sg_addrs*>(rec)->count) * sizeof(pfr_addr);
    case DIOCADDUID2SIDMAP:
      return uint64_t(static_cast<const pfioc_uid2sid*>(rec)->count) * PFA_SID_RECORD;
    case DIOCSETSTATEACTION:
      return uint64_t(static_cast<const pfioc_state_actions*>(rec)->count) * sizeof(pfioc_state_action);
    case DIOCDUMPUID2SIDMAP:
      // This command gives its room directly in bytes, in value, where the add above multiplies a
      // count of records.
      return static_cast<const pfioc_uid2sid*>(rec)->value;
    case DIOCGETFLOWS:
    case DIOCGETSTATES:
    case DIOCEXPORTSTATES:
      // Already a length in bytes, so no element size is applied.
      return static_cast<const pfioc_flows*>(rec)->len;
    // Load-balancer replies whose first word is their whole size.
    case DIOCGETLBCONFIG:
    case DIOCGETLBSTAT: {
      uint32_t total = U32At(rec, 0);
      size_t fixed = RecordSize(cmd);
      // The total includes the fixed part, which the caller has counted already. For
      // DIOCGETLBCONFIG the fixed part is 0x1E5 = 485 bytes, so a total of 1000 leaves 515. A
      // smaller total adds nothing, where a plain subtraction would wrap.
      return total > fixed ? total - fixed : 0;
    }
    case DIOCSETSTATEATTR:
      // The command number allows just 8 bytes for this record. HeadSize demands the whole
      // pfioc_state_attr instead, which is what makes the count readable here.
      return uint64_t(static_cast<const pfioc_state_attr*>(rec)->count) * sizeof(pfa_attr_desc);
    case DIOCGETSTATE:
      return uint64_t(static_cast<const pfioc_states_get*>(rec)->count) * PF_EXPORTED_STATE_SIZE;
    case DIOCADDDOMAIN2IPMAP:
      // The command's size covers one 32-bit word, so the rest of the head is added here along
      // with the addresses. The subtracted word is the one already counted as fixed.
      return sizeof(pfioc_domain_map) - sizeof(uint32_t) +
             uint64_t(static_cast<const pfioc_domain_map*>(rec)->count) * sizeof(pfioc_domain_addr);
    case DIOCGETUUIDENTRY: {
      // The fixed record holds the first slot, so 3 slots need room for 2 more, and 0 or 1 need
      // none.
      uint32_t slots = U32At(rec, PF_FQDN_SLOT_COUNT);
      return slots > 1 ? uint64_t(slots - 1) * PF_FQDN_SLOT : 0;
    }
    // The element-form images: an 8-byte head whose second word is the size.
    case DIOCEXPORTTLVTABLES:
    case DIOCIMPORTTLVTABLES:
    case DIOCEXPORTTLVSIDCACHE:
    case DIOCIMPORTTLVSIDCACHE: {
      // The total counts the 8-byte head, which is also the fixed size: a total of 100 leaves 92
      // bytes to find behind it. Totals of 8 or less add nothing.
      uint32_t total = U32At(rec, 4);
      return total > 8 ? total - 8 : 0;
    }
    // Sizes that count the head as well, which is shorter than the record.
    case DIOCEXPORTTLVATTRS:
    case DIOCIMPORTTLVATTRS: {
      uint32_t total = U32At(rec, 4);
      // The fixed record here is 0x30 = 48 bytes, so a total of 64 leaves 16. A total between the
      // head's size and 48 adds nothing, though the full 48 bytes are still required.
      size_t fixed = RecordSize(cmd);
      return total > fixed ? total - fixed : 0;
    }
    case DIOCEXPORTFQDNS:
    case DIOCIMPORTTLVFQDNS: {
      uint32_t total = U32At(rec, 4);
      return total > 8 ? total - 8 : 0;
    }
    case DIOCEXPORTFQDNVMNODEPROP:
    case DIOCIMPORTFQDNVMNODEPROP: {
      // These two keep the total in the first word, unlike the domain name images above, which
      // keep it in the second.
      uint32_t total = U32At(rec, 0);
      return total > 8 ? total - 8 : 0;
    }
    case DIOCTABLESEXPORT:
    case DIOCTABLESIMPORT: {
      uint32_t total = static_cast<const pfr_tables_buf*>(rec)->total_size;
      // The subtracted head is the structure itself, so a total that covers nothing but the head
      // needs no further bytes.
      return total > sizeof(pfr_tables_buf) ? total - sizeof(pfr_tables_buf) : 0;
    }
    case DIOCRULESETSEXPORT: {
      uint32_t total = U32At(rec, 0);
      // The head is 16 bytes, the fixed size of this command, and its first word is the total: 116
      // leaves 100.
      return total > 16 ? total - 16 : 0;
    }
    // Migration blocks whose second word is their length with the head.
    case DIOCEXPORTTLVRULES:
    case DIOCEXPORTTLVSTATES:
    case DIOCEXPORTTLVALGS:
    case DIOCIMPORTTLVALGS:
    case DIOCEXPORTTLVALGPORTS:
    case DIOCIMPORTTLVALGPORTS:
    case DIOCEXPORTTLVSOURCEHOST:
    case DIOCIMPORTTLVSOURCEHOST:
    case PF_CMD_SIP_PERSIST_EXPORT:
    case PF_CMD_SIP_PERSIST_IMPORT: {
      uint32_t total = U32At(rec, 4);
      // The fixed size differs within this group: 8 bytes for the rules, states and algorithms, 12
      // for the source hosts. A total of 100 therefore leaves 92 or 88, which is why the size is
      // looked up and not written as a constant.
      size_t fixed = RecordSize(cmd);
      return total > fixed ? total - fixed : 0;
    }
    default:
      // Commands not named above are checked for their fixed record alone. A new command with an
      // array behind its record needs a case here, or its array goes unchecked.
      return 0;
  }
}

// The count (or byte length) and the section length of an add.
constexpr size_t kAddStatesHead = 8;

// Length of the buffer behind the command now running on this thread, set by pfioctl_buf. SIZE_MAX
// means that no length is known. Being per thread, it needs no lock and commands on other threads
// do not disturb it.
thread_local size_t t_buf_len = SIZE_MAX;

}  // namespace

// The whole 32-bit number is compared, size and direction included. That matters because low
// halves repeat: 0xC014445C and 0xC0B0445C are different commands. The row returned is static and
// stays valid; an unknown number gives null.
const PfCmdInfo* pf_find_cmd(uint32_t cmd) {
  for (const PfCmdInfo& c : kCommands) {
    if (c.cmd == cmd) return &c;
  }
  return nullptr;
}

// Does not return null, so the result can go straight into a trace line. An unknown command and a
// row without a name look the same here.
const char* pf_cmd_name(uint32_t cmd) {
  const PfCmdInfo* c = pf_find_cmd(cmd);
  return c && c->name ? c->name : "UNKNOWN";
}

size_t pf_cmd_count() { return sizeof kCommands / sizeof kCommands[0]; }

// Together with pf_cmd_count this lets a caller walk the table by index; an index past the end
// gives null.
const PfCmdInfo* pf_cmd_at(size_t i) { return i < pf_cmd_count() ? &kCommands[i] : nullptr; }

// The size is worked out from the number, so a command without a row gets an answer too; use
// pf_find_cmd to learn whether it exists.
size_t pf_cmd_record_size(uint32_t cmd) { return RecordSize(cmd); }

// Returns 0 when the buffer holds the record and what its counts announce, otherwise EINVAL. The
// two commands handled first do not follow the fixed-plus-array pattern. For the others the order
// matters: fixed size first, then the counts inside it. It does not refuse unknown commands.
int pf_ioctl_check_length(uint32_t cmd, const void* rec, size_t len) {
  // Records and groups of their own sizes: walked within the buffer.
  if (cmd == DIOCIMPORTTLVATTRSOLD) return rec ? pf_add_attributes_check(static_cast<const uint8_t*>(rec), len) : EINVAL;
  // Its layout follows the export version: the command bounds it by the
  // buffer once it knows which, from a head of at least its first words.
  if (cmd == DIOCADDSTATES) return rec && len >= kAddStatesHead ? 0 : EINVAL;
  size_t fixed = HeadSize(cmd);
  // A command without a record accepts any buffer, a null one included.
  if (fixed == 0) return 0;
  // Must stay ahead of the next line: it makes the counts readable and keeps len - fixed from
  // wrapping below zero.
  if (!rec || len < fixed) return EINVAL;
  // The array is compared with the room left and not added to the fixed size, so a huge count
  // cannot overflow the sum. With 16 fixed bytes and 100 announced, a length of 116 passes and 115
  // fails.
  return InlineBytes(cmd, rec) > uint64_t(len - fixed) ? EINVAL : 0;
}

// Commands whose layout the length check could not settle use this to bound their own reading.
size_t pf_ioctl_buf_len() { return t_buf_len; }

// Entry for callers that hold a kernel buffer of known length. A refused record returns before the
// thread's length is touched, so no cleanup is needed on that path.
int pfioctl_buf(pfi_kif* kif, uint32_t cmd, void* rec, size_t len, int flags) {
  if (int err = pf_ioctl_check_length(cmd, rec, len)) return err;
  // The outer length is kept and put back after the call, whatever it returned, so a command
  // issued from within another leaves the first one's bound intact.
  size_t outer = t_buf_len;
  t_buf_len = len;
  int err = pfioctl(kif, nullptr, cmd, rec, flags, nullptr);
  t_buf_len = outer;
  return err;
}

}  // namespace lumo
