// What a protocol object needs of the run-time core beyond the shared state that every layer sees
// (configuration, its lock, the printer list: foundation/AppServices.h). The run-time core implements
// it; a protocol object asks for it through GetProtoCoreServices and copes with none, as it does in a
// configuration instance or in a test that brings no core of the print job service.
#pragma once

#include "platform/WinTypes.h"

class CProtoCoreServices {
public:
    virtual ~CProtoCoreServices() = default;

    // An idle out-connection was taken into use by a command: the pool may open its replacement now
    // (TRUE), rather than at its next pass.
    virtual void CreateNewConnectionIfPossible(BOOL inUse) = 0;
};

// The process's run-time core as the protocol objects see it; null while there is none or the core
// does not offer these services.
CProtoCoreServices* GetProtoCoreServices();
