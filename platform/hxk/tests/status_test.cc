/*
 * Pins the status codes as numbers, names and texts, and their mapping to and from errno. The
 * tables hold expected values written out by hand, while the name and round-trip tests walk the
 * status list and the errno range, so a new or changed entry is checked without a new case.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "hxk/status.h"

namespace hxk {
namespace {

TEST(StatusTest, ValuesTheModulesBranchOn) {
  struct Case {
    HXK_ReturnStatus status;
    uint32_t value;
  } cases[] = {{HXK_OK, 0},           {HXK_FAILURE, 0xbad0001},      {HXK_BUSY, 0xbad0004},
               {HXK_BAD_PARAM, 0xbad0007}, {HXK_NO_MEMORY, 0xbad0014}, {HXK_NOT_INITIALIZED, 0xbad0031},
               {HXK_ETOOMANYREFS, 0xbad004e}, {HXK_RESULT_TOO_LARGE, 0xbad005d},
               {HXK_DEATH_PENDING, 0xbad0069}, {HXK_EALREADY, 0xbad00da},
               {HXK_BUF_TOO_SMALL, 0xbad00db}, {HXK_GENERIC_LINUX_ERROR, 0x2bad0000}};
  for (const Case& c : cases) EXPECT_EQ(c.status, c.value) << hxk_StatusName(c.status);
}

TEST(StatusTest, EveryCodeHasItsOwnNameAndText) {
  std::set<std::string> names, texts;
  size_t count = 0;
// Expanded once per entry of the status list. Texts go into a set, so two codes sharing one text
// leave it smaller than count and fail the size check.
#define CHECK_ONE(name, value)                                    \
  ++count;                                                        \
  EXPECT_STREQ(hxk_StatusName(value), #name);                     \
  texts.insert(hxk_StatusToString(value));                        \
  EXPECT_STREQ(HXK_ReturnStatusToString(value), hxk_StatusToString(value));
  HXK_STATUS_LIST(CHECK_ONE)
#undef CHECK_ONE
  EXPECT_EQ(texts.size(), count);
  // A value outside the list has no name, but its text is still usable and carries the number in
  // hex.
  EXPECT_EQ(hxk_StatusName(0xbad0fff), nullptr);
  EXPECT_STREQ(hxk_StatusToString(0xbad0fff), "Unknown status 0xbad0fff");
}

TEST(StatusTest, ErrnoMapping) {
  struct Case {
    int err;
    HXK_ReturnStatus status;
  } cases[] = {{0, HXK_OK},
               {ENOTTY, 0xbad0086},
               {EFAULT, 0xbad0013},
               {EINVAL, HXK_FAILURE},
               {ENOENT, HXK_NOT_FOUND},
               {EADDRINUSE, HXK_FS_LOCKED},
               {112, 0xbad0050},
               {EDEADLK, HXK_RANK_VIOLATION},
               {ESTALE, 0xbad0147},
               {EDOM, HXK_FAILURE}};  // no row
  for (const Case& c : cases) EXPECT_EQ(hxk_ErrnoToStatus(c.err), c.status) << c.err;
  EXPECT_EQ(hxk_StatusToErrno(HXK_OK), 0);
  EXPECT_EQ(hxk_StatusToErrno(HXK_DEATH_PENDING), EINVAL);  // no row
  // The mapping is not symmetric here: EADDRINUSE becomes HXK_FS_LOCKED above, so this status has
  // no errno of its own and falls back to EINVAL.
  EXPECT_EQ(hxk_StatusToErrno(HXK_EADDRINUSE), EINVAL);
}

TEST(StatusTest, ErrnoRowsRoundTrip) {
  int rows = 0;
  for (int err = 1; err < 134; ++err) {
    HXK_ReturnStatus s = hxk_ErrnoToStatus(err);
    // HXK_FAILURE is both the answer for an errno without a row and the mapping of EINVAL, so
    // EINVAL alone is kept when it appears.
    if (s == HXK_FAILURE && err != EINVAL) continue;
    ++rows;
    EXPECT_EQ(hxk_StatusToErrno(s), err) << err << " -> " << hxk_StatusName(s);
  }
  EXPECT_EQ(rows, 66);
}

}  // namespace
}  // namespace hxk
