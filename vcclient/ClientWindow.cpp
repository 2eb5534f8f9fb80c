/*
 * Detects the client by its top-level window title; a null class name admits any class.
 */
#include "vcclient/ClientWindow.h"

#include "platform/Window.h"

namespace Orvalis::VirtualChannel {

bool PrintClientWindowShown()
{
    return FindWindowW(nullptr, u".glydex Client") != nullptr || FindWindowW(nullptr, u".glydex Client [Hidden]") != nullptr;
}

}  // namespace Orvalis::VirtualChannel
