// The switch security module's frame.
#include "hxk/hxk.h"

HXK_MODULE_INFO("Version 0.1.0-0 RELEASEbuild-15945993", "release", "Proprietary",
                "com.talvor.switchsecurity#1.0.6.7.15945993",
                HXK_API_NAMESPACE ",com.talvor.ozn.core#1.0.6.7.15945993,com.talvor.traceflow#1.0.6.7.15945993,"
                                  "com.talvor.ozn.fc#1.1.6.7.15945993");

extern "C" {
int init_module(void) { return 0; }
void cleanup_module(void) {}
}
