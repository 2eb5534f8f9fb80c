/*
 * Hands the arguments over before application code runs; without an application object the exit
 * code is -1.
 */
#include "classlib/WinMain.h"

#include "classlib/CommandLineInfo.h"
#include "classlib/WinThread.h"

int AfxWinMain(int argc, const char* const* argv)
{
    AfxSetProgramArguments(argc, argv);
    CWinApp* const app = AfxGetApp();
    if (app == nullptr) return -1;
    if (!app->InitInstance()) return app->ExitInstance();
    return app->Run();
}
