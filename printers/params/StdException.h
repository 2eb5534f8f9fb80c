// The framework exception into which users of parameter sets translate the standard exceptions the
// sets raise, so that one outer handler logs them all.
#pragma once

#include <exception>
#include <string>

#include "classlib/Exceptions.h"

namespace Orvalis::QVPairline::Protocol {

class CStdException : public CException {
public:
    explicit CStdException(const std::exception& source);
    // The source's what() text.
    const char* GetMessage() const { return m_message.c_str(); }

private:
    std::string m_message;
};

}  // namespace Orvalis::QVPairline::Protocol
