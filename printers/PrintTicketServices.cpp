/*
 * Keeps the one registered implementation in an atomic pointer, so registration and lookup need no
 * lock.
 */
#include "printers/PrintTicketServices.h"

#include <atomic>

namespace {
std::atomic<CPrintTicketServices*> g_printTicket{nullptr};
}  // namespace

CPrintTicketServices* GetPrintTicketServices()
{
    return g_printTicket.load();
}

void SetPrintTicketServices(CPrintTicketServices* services)
{
    g_printTicket.store(services);
}
