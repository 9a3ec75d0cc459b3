#include <opc/zippackage/Version.h>

// The build gives the version text (CMakeLists.txt: OPC_VERSION_TEXT, made
// from the project version); there is no other.
#ifndef QXOPC_VERSION_TEXT
#error "QXOPC_VERSION_TEXT must be defined by the build"
#endif

extern "C" {
const char* libqxopczippackage_version = QXOPC_VERSION_TEXT;
const char* libqxopczippackage_build_date = __DATE__;
}
