// Clients with connections of their own reading one value through one link server at once,
// each as fast as the module answers, with a progress line every few seconds. SIGINT or
// SIGTERM stops a run early: the gets under way are still answered, and the gets never
// asked are counted as cut short by the stop, apart from any the server lost.
#pragma once

#include <cstdint>

struct LoadFigures {
    bool started = false;  // the server and every client link opened
    int clients = 0;
    long perClient = 0;
    long answered = 0;
    long lost = 0;      // no answer within the deadline
    long wrong = 0;     // an answer that was not the value asked for
    long cutShort = 0;  // never asked, because the run was stopped
    double seconds = 0;
    double peakResidentMb = -1;  // the most this process held while the clients read
    int stopSignal = 0;          // the signal that stopped the run, 0 when it ran to its end
};

// SIGINT and SIGTERM stop the load instead of the process; call it before the link library
// starts ZeroMQ, whose own handler would end the server's threads instead.
void catchStopSignals();
// The signal caught so far, 0 when none.
int stopSignalCaught();
// "SIGINT" or "SIGTERM".
const char* stopSignalName(int signal);

// Serves module `serial` over a new link server to `clients` client links of
// `perClient` gets each.
LoadFigures runLoad(uint32_t serial, int clients, long perClient);
