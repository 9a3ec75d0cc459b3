/*
 * Exports the version text and the compile date as C-linkage string pointers.
 */
#include <opc/zippackage/Version.h>

#ifndef QXOPC_VERSION_TEXT
#define QXOPC_VERSION_TEXT "1.0.0"
#endif

extern "C" {
const char* libqxopczippackage_version = QXOPC_VERSION_TEXT;
const char* libqxopczippackage_build_date = __DATE__;
}
