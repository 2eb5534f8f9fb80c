/*
 * Hands out one process-wide mutex, constructed thread-safely on the first call.
 */
#include "foundation/services/PreviewLoader.h"

std::mutex& PreviewLoadLock()
{
    static std::mutex lock;
    return lock;
}
