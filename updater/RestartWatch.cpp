#include "RestartWatch.h"

#include <cstdio>

#include "SystemClass.h"
#include "aTime.h"

using Veltrane::Corvalith::Module;
using Veltrane::Corvalith::SystemClass;

namespace {

// A module that is back answers within moments; between looks at one that is not, the
// link is tried again this often, so its first answer comes soon after it starts.
const uint64_t LOOK_PAUSE_MS = 10;
const uint64_t SPINNER_MS = 250;
const char* const SPINNER_LABEL = "Verifying Update";

// The module answered, with an error: it has no uptime to tell.
bool refusal(aErr result) {
    return result == aErrInvalidEntity || result == aErrInvalidOption || result == aErrPermission;
}

}  // namespace

RestartWatch::RestartWatch(Module& module) : module_(module) {}

RestartWatch::Sample RestartWatch::ask() {
    Sample sample;
    SystemClass system;
    system.init(&module_, 0);
    // A late answer to an earlier look must not stand for this one.
    system.drainUEI(Veltrane::Corvalith::systemUptime);
    sample.askedMs = aTime_GetMonotonicMS();
    uint32_t uptime = 0;
    const aErr result = system.getUptime(&uptime);
    sample.answeredMs = aTime_GetMonotonicMS();
    sample.answered = result == aErrNone;
    sample.refused = refusal(result);
    sample.timedOut = result == aErrTimeout;
    sample.uptime = uptime;
    return sample;
}

void RestartWatch::sampleLoader() {
    // A loader that let the question go unanswered is not asked again: each try costs the
    // link's whole wait.
    if (loaderSilent_) return;
    const Sample sample = ask();
    loaderSilent_ = sample.timedOut;
    if (!sample.answered) return;
    if (!firstLoader_.answered) firstLoader_ = sample;
    lastLoader_ = sample;
}

void RestartWatch::rebootSent() {
    rebootMs_ = aTime_GetMonotonicMS();
}

uint64_t RestartWatch::sinceReboot() const {
    return aTime_GetMonotonicMS() - rebootMs_;
}

// The loader's uptime grew by at least (last - first - 1) over at most the time between
// asking first and hearing last; from its last answer on it grows at least that fast. Each
// step rounds towards the smaller count, so a loader that ran on never shows less.
uint64_t RestartWatch::loaderLeast(uint64_t askedMs) const {
    const uint64_t least = lastLoader_.uptime;
    if (!firstLoader_.answered || lastLoader_.uptime <= firstLoader_.uptime + 1) return least;
    const uint64_t counted = lastLoader_.uptime - firstLoader_.uptime - 1;
    const uint64_t span = lastLoader_.answeredMs - firstLoader_.askedMs + 1;
    const uint64_t since = askedMs > lastLoader_.answeredMs + 1 ? askedMs - lastLoader_.answeredMs - 1 : 0;
    const uint64_t grown = counted * since / span;
    return grown > 1 ? least + grown - 1 : least;
}

RestartWatch::Verdict RestartWatch::look() {
    if (verdict_ != Verdict::Undecided || !module_.isConnected()) return verdict_;
    const Sample sample = ask();
    if (!sample.answered && !sample.refused) return verdict_;
    lastAfter_ = sample;
    // The firmware tells its uptime. A loader that told none is gone once one is told; a
    // loader that told its own is gone once the count is below where its own would be.
    const bool loaderTold = lastLoader_.answered;
    const bool restarted = loaderTold ? sample.refused || sample.uptime < loaderLeast(sample.askedMs) : sample.answered;
    if (restarted) {
        verdict_ = Verdict::Restarted;
    } else if (sample.askedMs - rebootMs_ >= SETTLE_MS) {
        verdict_ = Verdict::InLoader;
    }
    return verdict_;
}

RestartWatch::Verdict RestartWatch::awaitVerdict(UpdaterDisplayInterface& display, uint64_t limitMs) {
    uint64_t spunMs = 0;
    limitMs_ = limitMs;
    while (verdict_ == Verdict::Undecided && sinceReboot() < limitMs) {
        // A link that dropped comes back as the module listens again; every try starts by
        // letting go of what is left of the old one.
        if (!module_.isConnected()) {
            module_.disconnect();
            module_.reconnect();
        }
        look();
        if (verdict_ != Verdict::Undecided) break;
        if (aTime_GetMonotonicMS() - spunMs >= SPINNER_MS) {
            display.update_spinner(true, SPINNER_LABEL);
            spunMs = aTime_GetMonotonicMS();
        }
        aTime_MSSleep(LOOK_PAUSE_MS);
    }
    display.update_spinner(false, SPINNER_LABEL);
    return verdict_;
}

std::string RestartWatch::account() const {
    char text[160];
    const double after = static_cast<double>(lastAfter_.askedMs - rebootMs_) / 1000.0;
    if (verdict_ == Verdict::InLoader && lastLoader_.answered) {
        std::snprintf(text, sizeof text,
                      "it still answers from its loader %.1f seconds after the reboot request (its uptime went on "
                      "from %u to %u)",
                      after, lastLoader_.uptime, lastAfter_.uptime);
    } else if (verdict_ == Verdict::InLoader) {
        std::snprintf(text, sizeof text,
                      "it still answers from its loader %.1f seconds after the reboot request (like the loader, it "
                      "tells no uptime)",
                      after);
    } else {
        std::snprintf(text, sizeof text, "it did not answer within %.0f seconds of the reboot request",
                      static_cast<double>(limitMs_) / 1000.0);
    }
    return text;
}
