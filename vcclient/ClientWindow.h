// Whether the print client program shows its main window, by either of its two titles. Apart from
// the stream because the window and the process interfaces of the platform are separate worlds.
#pragma once

namespace Orvalis::VirtualChannel {

bool PrintClientWindowShown();

}  // namespace Orvalis::VirtualChannel
