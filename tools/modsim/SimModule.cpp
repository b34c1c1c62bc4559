/*
 * Keeps one simulated module's state and answers the requests addressed to it. On construction it
 * defines its system values in its own value store and lets its command handlers register. Each
 * packet then goes through receive, which picks a handler by data byte 0 and, for that one request
 * only, turns the armed faults into the current ones. Handlers reply through answer, which applies
 * those faults before the host sends the reply. The reset call and reboot restart the module
 * through the host, and its uptime counts again from the moment the host says it comes back.
 */
#include "SimModule.h"

#include <cstdio>

#include "StreamSamples.h"
#include "SystemEntity.h"

namespace modsim {

namespace {

// 0 for a time still to come.
uint32_t millisecondsSince(std::chrono::steady_clock::time_point start) {
    // A start set in the future by started(delayMs) yields 0 here, so uptime reads 0 while the
    // module is away.
    const auto now = std::chrono::steady_clock::now();
    if (now <= start) return 0;
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace

std::string hexByte(uint8_t value) {
    char text[8];
    // Always four characters plus the terminator, e.g. 4 gives "0x04", so the 8-byte buffer never
    // truncates.
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

SimModule::SimModule(const ModuleConfig& config, const Options& options, PacketLog& log, ModuleHost& host)
    : identity_{config.serial, config.model, config.address},
      log_(log),
      host_(host),
      buildNumber_(config.buildNumber),
      version_(config.version),
      updateBuild_(config.updateBuild),
      updateVersion_(config.updateVersion),
      loaderUptime_(options.loaderUptime),
      uei_(values_, *this),
      queries_(values_, *this),
      loader_(*this, options) {
    // Uptime counts from construction until a reset or reboot moves it. The members are
    // initialised in declaration order, so values_ is built before uei_ and queries_ receive it,
    // and loader_ comes last.
    started(0);
    loaderStarted();
    defineSystemEntity(values_, config);
    uei_.attach();
    queries_.attach();
    loader_.attach();
}

std::string SimModule::name() const {
    return "module " + hexByte(identity_.address);
}

void SimModule::receive(const Packet& packet) {
    // An absent module stays silent and logs nothing, like an address where no module answers.
    if (absent_) return;
    if (refusing_) {
        log_.event(name() + " refusing, not answered");
        return;
    }
    if (packet.data.empty()) {
        log_.event("empty packet to this module");
        return;
    }
    const auto handler = commands_.find(packet.data[0]);
    if (handler == commands_.end()) {
        log_.event("unhandled command " + hexByte(packet.data[0]));
        return;
    }
    if (packet.data[0] == kSystemCommand) {
        // The firmware counts its uptime; a loader keeps no such count and does not know the
        // option, unless it was told to count its own.
        const UeiKey uptime{kSystemCommand, kSystemUptimeOption, 0, 0};
        // The uptime value is refreshed before the handler runs, so a read of it in this request
        // sees the current count.
        if (!loader_.running()) {
            values_.defineNumber(uptime, UeiType::Int, uptimeMs());
        } else if (loaderUptime_) {
            values_.defineNumber(uptime, UeiType::Int, millisecondsSince(loaderStartedAt_));
        } else {
            values_.remove(uptime);
        }
    }
    // Armed faults are used up by exactly one request that reaches a handler; unknown or empty
    // packets leave them armed.
    current_ = armed_;
    armed_ = ReplyFaults{};
    if (random_) randomFate_ = random_->shape(current_, packet.data[0] == kStreamCommand);
    handler->second(packet);
    // Replies sent after this request finishes are no longer shaped by its faults or random draw.
    current_ = ReplyFaults{};
    randomFate_.clear();
}

void SimModule::answer(Packet packet) {
    if (!randomFate_.empty()) log_.event(name() + " random reply " + randomFate_ + ": " + hexBytes(packet.data));
    if (current_.noReply) {
        if (randomFate_.empty()) log_.event(name() + " fault no-reply: " + hexBytes(packet.data));
        return;
    }
    if (current_.wrongLength) {
        // Breaks the length by one byte either way; a 3-byte reply becomes 4, and one already at
        // kMaxPacketData loses its last byte instead.
        if (packet.data.size() < kMaxPacketData) {
            packet.data.push_back(0x00);
        } else {
            packet.data.pop_back();
        }
    }
    host_.send(packet, current_.delayMs);
}

void SimModule::longReply() {
    if (!random_) return;
    const std::string fate = random_->shapeLong(current_);
    // An empty result keeps the fate already drawn in receive.
    if (!fate.empty()) randomFate_ = fate;
}

std::optional<uint8_t> SimModule::takeErrorFault() {
    const auto code = current_.errorCode;
    // Cleared so only the first value request answered within this packet gets the error code.
    current_.errorCode.reset();
    return code;
}

void SimModule::called(const UeiKey& key) {
    if (key.command == kSystemCommand && key.option == kSystemResetOption && key.index == 0) {
        loader_.reset();
        log_.event(name() + " reset");
        // The uptime restarts once the host's restart delay is over, e.g. 200 ms for the connected
        // module over a connection port.
        started(host_.restartDelayMs(*this));
        restart(Restart::Reboot);
    }
}

void SimModule::reboot(bool updated) {
    if (updated) {
        if (updateBuild_) buildNumber_ = *updateBuild_;
        if (updateVersion_) {
            version_ = *updateVersion_;
            // The build number is only a member, but the version is also a stored value, so it is
            // redefined to make reads see the new one.
            values_.defineNumber(UeiKey{kSystemCommand, kSystemVersionOption, 0, 0}, UeiType::Int, version_);
        }
    }
    char text[64];
    // Logs, e.g., " reboot build 7 version 0000002A".
    std::snprintf(text, sizeof text, " reboot build %u version %08X", buildNumber_, version_);
    log_.event(name() + text);
    started(host_.restartDelayMs(*this));
    restart(Restart::Reboot);
}

void SimModule::started(unsigned delayMs) {
    startedAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
}

uint32_t SimModule::uptimeMs() const {
    return millisecondsSince(startedAt_);
}

void SimModule::setUpdate(uint32_t build, std::optional<uint32_t> version) {
    updateBuild_ = build;
    // The build is always replaced; a missing version keeps whatever update version was set
    // before.
    if (version) updateVersion_ = version;
}

}  // namespace modsim
