/// @file
/// Export macro of libqxopcpackage.
#pragma once

/// Marks a class or function as part of libqxopcpackage's interface: the
/// library is built with hidden visibility, so only what carries this macro
/// leaves the shared library.
#define OPC_PACKAGE_API __attribute__((visibility("default")))
