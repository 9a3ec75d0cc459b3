/// @file
/// Version and build date of libqxopczippackage: part of its stable interface
/// (see @ref stability).
#pragma once

#include <opc/zippackage/Export.h>

extern "C" {
/// The library's version: four decimal numbers joined by dots, major, minor,
/// patch and tweak, for example "1.0.0.0". It is the project's one version,
/// the one that pkg-config and the CMake package give ("1.0.0"), with its
/// tweak (0 when the project version has none). A NUL-terminated ASCII text.
OPC_ZIPPACKAGE_API extern const char* libqxopczippackage_version;
/// The library's build date as the compiler's `__DATE__` gives it, for example
/// "Dec 22 2026". A NUL-terminated ASCII text of 11 characters.
OPC_ZIPPACKAGE_API extern const char* libqxopczippackage_build_date;
}
