// The framework's main routine: keeps the program's arguments, then runs the application object's
// InitInstance and, when that succeeds, its message loop; a failed InitInstance is followed by
// ExitInstance. The result is the process's exit code.
#pragma once

int AfxWinMain(int argc, const char* const* argv);
