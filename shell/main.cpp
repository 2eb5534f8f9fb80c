// Orv32svc: the print client service, and the program that runs its other modes (see OrvclntApp.h).
#include "classlib/WinMain.h"
#include "foundation/log/DebugLog.h"
#include "foundation/ui/QVLogo.h"
#include "platform/Spooler.h"
#include "printjobs/core/OrvclntAppImp.h"
#include "printtickets/PrintTicket.h"
#include "shell/AboutDlg.h"
#include "shell/BBPwDlg.h"
#include "shell/OrvclntApp.h"
#include "shell/OrvclntStrings.h"
#include "shell/ServiceLogonDlg.h"
#include "shell/ProgramVersion.h"
#include "shell/QVAddPrinterDlg.h"
#include "shell/QVCluster.h"

int main(int argc, char** argv)
{
    RegisterProgramStrings();
    RegisterProgramVersion();
    RegisterAboutTemplate();
    RegisterDevicePasswordTemplate();
    RegisterServiceLogonTemplates();
    RegisterAddFilePrinterTemplate();
    // What the spooler learns of the print system (its server coming and going, its refusals) goes to
    // the service's trace.
    platform::spooler::SetTraceSink([](const char* line) { QV_TRACE(QV_TRACE_WARNING, "Spooler", "%s", line); });
    // The executable's logo: one image of 110 x 39 pixels.
    platform::paint::RegisterIcon(nullptr, IDI_QVLOGO, 110, 39);
    // The configuration asks it for the cluster's name when this computer is a cluster node.
    CQVClusterServices cluster;
    // The printer layer reads advanced capabilities through it; registered before the core starts its
    // property workers and withdrawn only after the core is gone.
    CPrintTicketTranslation printTickets;
    CPrintTicketRegistration printTicketRegistration(&printTickets);
    // The run-time core is built before the application object, which uses it, and goes after it.
    // Both live in main's frame, not as static objects, so their shut-down (which traces and waits on
    // named objects) runs while the main thread's platform state still exists.
    COrvclntAppImp core;
    COrvclntApp app(core);
    return AfxWinMain(argc, argv);
}
