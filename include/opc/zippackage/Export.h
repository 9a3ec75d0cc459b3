// Export macro of libqxopczippackage, which is built with hidden visibility:
// only what is marked with OPC_ZIPPACKAGE_API leaves the shared library.
#pragma once

#define OPC_ZIPPACKAGE_API __attribute__((visibility("default")))
