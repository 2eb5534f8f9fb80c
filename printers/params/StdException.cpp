/*
 * Turns a standard exception into the framework's own: the base gets its what() text as UTF-16,
 * GetMessage keeps the original bytes.
 */
#include "printers/params/StdException.h"

#include "platform/Text.h"

namespace Orvalis::QVPairline::Protocol {

CStdException::CStdException(const std::exception& source)
    : CException(platform::Utf8ToUtf16(source.what())), m_message(source.what())
{
}

}  // namespace Orvalis::QVPairline::Protocol
