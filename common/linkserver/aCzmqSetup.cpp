#include "aCzmqSetup.h"

#include <czmq.h>

void aCzmqSetup_Once() {
    // A function-local static is made once, and other threads wait until it is.
    static void* const context = zsys_init();
    (void)context;
}
