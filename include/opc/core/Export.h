/// @file
/// Export macro of libqxopccore.
#pragma once

/// Marks a class or function of libqxopccore as part of the shared library's
/// interface; everything else is built with hidden visibility.
#if defined(OPC_CORE_BUILDING)
#define OPC_CORE_API __attribute__((visibility("default")))
#else
#define OPC_CORE_API __attribute__((visibility("default")))
#endif
