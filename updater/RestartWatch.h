// Whether a module that was sent the reboot request left its loader, told by the module's
// own answers rather than by its link: a link may come back before anyone sees it down (a
// TCP stream reconnects in place), or never drop at all (a module behind a router). The
// firmware tells its uptime (system option 22). A loader that tells none is gone once an
// uptime is told; one that tells its own is gone once the count is below where a loader
// that ran on, at the pace it kept during the transfer, would be.
#pragma once

#include <cstdint>
#include <string>

#include "Module.h"
#include "UpdaterDisplayInterface.h"

class RestartWatch {
public:
    enum class Verdict {
        Undecided,  // no answer yet, or a loader answer the module may still act on
        Restarted,  // another program than the loader answers: the firmware
        InLoader,   // the loader still counts on, well after the request
    };

    // The loader may answer from its old self for this long after the request.
    static constexpr uint64_t SETTLE_MS = 2000;

    explicit RestartWatch(Veltrane::Corvalith::Module& module);

    // Reads the loader's uptime: as the firmware stage begins and just before the reboot
    // request, so both its count and its pace are known.
    void sampleLoader();
    // The reboot request leaves now.
    void rebootSent();
    // Asks the module for its uptime once when its link is up, and judges the answer.
    Verdict look();
    // Looks until the module tells, or `limitMs` after the request, bringing its link back
    // whenever it is down; the spinner turns meanwhile.
    Verdict awaitVerdict(UpdaterDisplayInterface& display, uint64_t limitMs);
    Verdict verdict() const { return verdict_; }
    // Milliseconds since the reboot request.
    uint64_t sinceReboot() const;
    // What the answers showed, for the reason of a failure.
    std::string account() const;

private:
    struct Sample {
        bool answered = false;
        bool refused = false;   // the module answered with an error: it tells no uptime
        bool timedOut = false;  // the link was up and nothing answered
        uint32_t uptime = 0;
        uint64_t askedMs = 0;
        uint64_t answeredMs = 0;
    };

    Sample ask();
    // The least uptime a loader that ran on could show when asked at `askedMs`.
    uint64_t loaderLeast(uint64_t askedMs) const;

    Veltrane::Corvalith::Module& module_;
    Sample firstLoader_;
    Sample lastLoader_;
    Sample lastAfter_;
    bool loaderSilent_ = false;
    uint64_t rebootMs_ = 0;
    uint64_t limitMs_ = 0;
    Verdict verdict_ = Verdict::Undecided;
};
