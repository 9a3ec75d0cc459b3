// Version and build date of libqxopczippackage.
#pragma once

#include <opc/zippackage/Export.h>

extern "C" {
// Four decimal numbers joined by dots, for example "1.0.0.0".
OPC_ZIPPACKAGE_API extern const char* libqxopczippackage_version;
// The build date as the compiler's __DATE__ gives it, for example "Dec 22 2026".
OPC_ZIPPACKAGE_API extern const char* libqxopczippackage_build_date;
}
