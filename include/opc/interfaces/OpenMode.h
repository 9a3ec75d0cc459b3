// How a physical package is opened.
#pragma once

#include <cstdint>

namespace opc {
namespace interfaces {

enum class OpenMode : std::int32_t {
    Read = 0,      // an existing package is read; nothing is ever written
    Write = 1,     // a new package is written; nothing is read
    ReadWrite = 2, // an existing package is read and a changed copy written at commit
};

} // namespace interfaces
} // namespace opc
