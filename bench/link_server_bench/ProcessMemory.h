// The resident memory of this process as the kernel counts it (/proc/self/status).
#pragma once

// Megabytes resident now (VmRSS), and at most since the process started or since the
// last resetPeakResident (VmHWM); -1 when the kernel does not say.
double residentMegabytes();
double peakResidentMegabytes();
// Starts the peak over from the memory resident now; false when the kernel refuses.
bool resetPeakResident();
