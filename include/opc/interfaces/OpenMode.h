/// @file
/// How a physical package is opened.
#pragma once

#include <cstdint>

namespace opc {
namespace interfaces {

/// How IPhysicalPackage::open() opens a package.
enum class OpenMode : std::int32_t {
    Read = 0,      ///< an existing package is read; nothing is ever written
    Write = 1,     ///< a new package is written; nothing is read; the commit replaces whatever the target held
    ReadWrite = 2, ///< an existing package is read and a changed copy of it is written at commit
};

} // namespace interfaces
} // namespace opc
