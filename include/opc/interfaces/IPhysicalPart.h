// One part of a physical package.
//
// Parts belong to their package and stay valid until they are deleted or the
// package is closed. The streams a part hands out belong to the part; callers
// never delete them.
#pragma once

#include <string>

namespace opc {
namespace interfaces {

class IPhysicalInputStream;
class IPhysicalOutputStream;

class IPhysicalPart {
public:
    virtual std::u16string getName() = 0;
    virtual std::u16string getContentType() = 0;
    // The part's read stream, made on first use; later calls return the same one.
    virtual IPhysicalInputStream* getInputStream() = 0;
    // The part's write stream, made on first use; later calls return the same one.
    virtual IPhysicalOutputStream* getOutputStream() = 0;
    virtual ~IPhysicalPart() {}
};

} // namespace interfaces
} // namespace opc
