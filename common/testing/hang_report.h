// A test that runs longer than its limit has its name and every thread's
// stack (taken by gdb) written to stderr, once; it is left running, for
// ctest's own time-out to end it. Every program that links the test support
// gets this; nothing needs to be called.
#pragma once

namespace ozn::testing {

// Seconds a test may run before the report; 0 turns the report off. ctest
// sets it a little below the time-out it gives each test.
inline constexpr char kHangReportVar[] = "OZN_TEST_HANG_REPORT_S";
// Without the variable (a test program run by hand).
inline constexpr int kDefaultHangReportS = 270;

}  // namespace ozn::testing

// Referenced at link time (-u), so that the static test-support library
// always brings the report in.
extern "C" void ozn_testing_hang_report_anchor();
