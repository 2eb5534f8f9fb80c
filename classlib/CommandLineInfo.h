// The framework's command-line parsing: the program's arguments, kept as the main routine received
// them, are handed one by one to a CCommandLineInfo, each with a leading '/' or '-' removed and told
// as a switch.
#pragma once

#include <string>
#include <vector>

#include "classlib/Object.h"
#include "platform/WinTypes.h"

class CCommandLineInfo : public CObject {
public:
    CCommandLineInfo() = default;
    ~CCommandLineInfo() override = default;

    // One argument after the program's name: `flag` when it began with '/' or '-' (which is removed),
    // `last` for the final argument. The base keeps nothing.
    virtual void ParseParam(LPCWSTR param, BOOL flag, BOOL last);
};

// The program's arguments after its name, as UTF-16 texts; set once by the main routine. Arguments
// that are not valid UTF-8 keep their bytes as Latin-1 characters.
void AfxSetProgramArguments(int argc, const char* const* argv);
const std::vector<std::u16string>& AfxGetProgramArguments();

// Hands every argument to `info` in order.
void AfxParseCommandLine(CCommandLineInfo& info, const std::vector<std::u16string>& arguments);
