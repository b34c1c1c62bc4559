// `-D -t TCPIP` beside a hostile host of the benchmark's network namespace
// (tests/peers/discovery_answers.py): its wall time and peak memory with answers naming
// ports that accept and stay silent (DS) and during a flood of distinct answers (DF),
// and whether the one real module among them is listed with its build.
#pragma once

#include <string>

// `modsim` and `updater` are the programs' paths, `peer` the hostile answerer's script.
void measureHostileDiscovery(const std::string& modsim, const std::string& updater, const std::string& peer,
                             const std::string& work);
