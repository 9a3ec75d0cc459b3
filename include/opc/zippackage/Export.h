/// @file
/// Export macro of libqxopczippackage.
#pragma once

/// Marks a class or datum as part of libqxopczippackage's interface: the
/// library is built with hidden visibility, so only what carries this macro
/// leaves the shared library.
#define OPC_ZIPPACKAGE_API __attribute__((visibility("default")))
