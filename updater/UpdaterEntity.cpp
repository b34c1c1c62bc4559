/*
 * Drives the host side of the module's upgrade exchange on command cmdUPGRADE. Each step sends one
 * request with send, which first discards queued cmdUPGRADE packets, and then waits for the
 * matching reply with await. Callers run LoaderInit, then TransferPrepare and LoaderTransfer for
 * each loader block, then LoaderStart. After the restart they run TransferPrepare and
 * FirmwareTransfer for each firmware block, where FirmwareTransfer sends pieces through
 * _block_transfer and commits each with FirmwareWrite, and they finish with LoaderReboot. Every
 * failing step stores a reason for the user in problem_ through fail, sendFailed or replyFailed
 * and returns an aErr code; problem_ is never cleared on success, so it describes only the most
 * recent failure.
 */
#include "UpdaterEntity.h"

#include <algorithm>
#include <cstdio>

#include "Log.h"
#include "aError.h"
#include "aTime.h"

using Veltrane::Corvalith::Module;

namespace {

using LoaderProtocol::ADDRESS_BYTES;
using LoaderProtocol::REPLY_BYTES;

// Attempts per round of _reconnect; with two rounds, one on the stored link and one on USB by
// DEFAULT_SERIAL, up to 10 connects are tried.
const uint32_t RECONNECT_ATTEMPTS = 5;
// Serial the second round of _reconnect asks for on USB, once reconnecting by the stored link
// specifier has failed every attempt.
const uint32_t DEFAULT_SERIAL = 0xDEADDEADu;
// The spinner turns every 250 ms while the link is up; a drop ends the wait sooner,
// seen within one look.
const uint64_t REBOOT_POLL_MS = 250;
// Sleep between checks of the link inside one pass, so a pass ends within about 5 ms of the link
// dropping.
const uint64_t REBOOT_LOOK_MS = 5;
// Label passed to every update_spinner call in LoaderReboot, both when turning the spinner and
// when stopping it.
const char* const REBOOT_LABEL = "Verifying Update";

// Joins the library's description of the code with its number; snprintf cuts anything past 95
// characters.
std::string codeText(aErr code) {
    char text[96];
    std::snprintf(text, sizeof text, "%s (error %d)", aError_GetErrorDescription(code), static_cast<int>(code));
    return text;
}

// Names a chunk in 1-based, inclusive terms for the user: offset 0, count 58 and length 200 give
// "bytes 1 to 58 of 200".
std::string byteRange(uint32_t offset, uint32_t count, uint32_t length) {
    char text[64];
    std::snprintf(text, sizeof text, "bytes %u to %u of %u", offset + 1, offset + count, length);
    return text;
}

}  // namespace

// Overwrites problem_ with the newest reason and passes the code through unchanged, so callers can
// write return fail(...); calls whose result is dropped use it only to record the text.
aErr UpdaterEntity::fail(aErr code, std::string why) {
    problem_ = std::move(why);
    return code;
}

// A down link gets its own plain wording; every other send error is described through codeText.
aErr UpdaterEntity::sendFailed(aErr code) {
    if (code == aErrConnection) return fail(code, "the link to the module is down");
    return fail(code, "the request could not be sent: " + codeText(code));
}

// `what` names the request that went unanswered.
aErr UpdaterEntity::replyFailed(aErr code, const char* what) {
    if (code == aErrTimeout) return fail(code, std::string("the module did not answer ") + what + " within 1 second");
    if (code == aErrConnection)
        return fail(code, std::string("the link to the module was lost while it was answering ") + what);
    return fail(code, std::string("no answer to ") + what + ": " + codeText(code));
}

// verifySum decides whether _block_transfer ends with the SUM exchange, and noLinkDropWait makes
// LoaderReboot stop after one pass instead of waiting for the link to drop. module is kept for the
// link, reconnect and isConnected calls this class makes itself.
void UpdaterEntity::init(Module* module_, uint8_t index, bool verifySum_, bool noLinkDropWait_) {
    module = module_;
    verifySum = verifySum_;
    noLinkDropWait = noLinkDropWait_;
    EntityClass::init(module_, cmdUPGRADE, index);
}

// Before each request, queued cmdUPGRADE packets from this module's address are dropped so that a
// stale reply cannot answer it. With no module or no link the purge is skipped, and the packet is
// still sent.
aErr UpdaterEntity::send(const uint8_t* bytes, uint8_t length) {
    if (module && module->getLink()) {
        const uint8_t command = cmdUPGRADE;
        module->getLink()->dropMatchingPackets(module->getModuleAddress(), &command, 1);
    }
    return sendPacket(cmdUPGRADE, length, bytes);
}

// Waits for a packet whose first two bytes are cmdUPGRADE and option. replyLength goes in as the
// length of that two-byte match, and callers read it afterwards as the reply's length.
aErr UpdaterEntity::await(uint8_t option, uint8_t* reply, uint8_t& replyLength) {
    const uint8_t match[2] = {cmdUPGRADE, option};
    replyLength = sizeof match;
    return receivePacket(match, &replyLength, reply);
}

// Opens the loader exchange with an INIT request. The reply must parse to a load base, which is
// only logged; a reply too short for it fails with aErrPacket.
aErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[] = {val_UPGRADE_INIT};
    aErr result = send(request, sizeof request);
    if (result != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", result);
        return sendFailed(result);
    }
    uint8_t reply[REPLY_BYTES] = {};
    uint8_t replyLength = 0;
    result = await(val_UPGRADE_INIT, reply, replyLength);
    if (result != aErrNone) return replyFailed(result, "the request to open its loader exchange");
    uint32_t loadBase = 0;
    if (!LoaderProtocol::parseInitReply(reply, replyLength, loadBase))
        return fail(aErrPacket, "the module's answer to the loader request was too short (" +
                                    std::to_string(replyLength) + " bytes)");
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(loadBase), loadBase);
    return aErrNone;
}

// Announces one block by its flags and leading address bytes. The module answers with option
// val_UPGRADE_STATUS, a zero status and the piece size it wants. pieceSize is written only on
// success, so on failure it keeps the caller's value.
aErr UpdaterEntity::TransferPrepare(const uint8_t* blockData, uint32_t length, uint8_t flags, uint16_t& pieceSize) {
    if (!blockData || length < ADDRESS_BYTES) {
        Log::log(0, "NETWORK: Block of %u bytes has no image to transfer\n", length);
        return fail(aErrSize, "the block holds " + std::to_string(length) + " bytes, too few for its load address");
    }
    const uint32_t address = LoaderProtocol::blockAddress(blockData);
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
             pieceSize);
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
             blockData[0], blockData[1], blockData[2], blockData[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(address));
    const auto request = LoaderProtocol::prepareRequest(flags, blockData);
    aErr result = send(request.data(), static_cast<uint8_t>(request.size()));
    if (result != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", result);
        return sendFailed(result);
    }
    uint8_t reply[REPLY_BYTES] = {};
    uint8_t replyLength = 0;
    result = await(val_UPGRADE_STATUS, reply, replyLength);
    if (result != aErrNone) return replyFailed(result, "the announcement of the block");
    uint8_t status = 0;
    uint16_t askedSize = 0;
    if (!LoaderProtocol::parsePrepareReply(reply, replyLength, status, askedSize)) {
        Log::log(0, "NETWORK: Short reply to UPGRADE_PREPARE [%d bytes]\n", replyLength);
        return fail(aErrPacket, "the module's answer to the announcement of the block was too short (" +
                                    std::to_string(replyLength) + " bytes)");
    }
    // Any nonzero status means the module refused the block; the status number goes into problem_
    // for the user.
    if (status != 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return fail(aErrInvalidOption, "the module refused the block (status " + std::to_string(status) + ")");
    }
    pieceSize = askedSize;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", pieceSize);
    return aErrNone;
}

// Sends length bytes as chunks of at most CHUNK_BYTES, resending each one until the module echoes
// its byte count. When verifySum is set, it then asks the module for its byte sum and compares it
// with the host's. chunkCount grows by one per accepted chunk and is not reset here, so it
// accumulates across calls.
aErr UpdaterEntity::_block_transfer(const uint8_t* bytes, uint32_t length, uint32_t& chunkCount) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t remaining = length;
    uint32_t sum = 0;
    aErr result = aErrNone;
    // With chunks of 128 bytes, a length of 300 goes as 128, 128 and 44; the loop also stops as
    // soon as result holds a failure.
    while (remaining > 0 && result == aErrNone) {
        const auto n = static_cast<uint8_t>(std::min(remaining, CHUNK_BYTES));
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", n);
        // The request is the DATA option byte followed by the chunk; bytes past 1 + n stay zero
        // and are not sent.
        uint8_t request[1 + CHUNK_BYTES] = {val_UPGRADE_DATA};
        std::copy(bytes, bytes + n, request + 1);
        bool accepted = false;
        // A wrong count resends the same chunk, while a send error or a missing reply ends the
        // transfer at once, so only count mismatches use up the send budget.
        for (uint32_t sends = 0; !accepted && result == aErrNone; ++sends) {
            // Checked at the top of each pass, so exactly CHUNK_SENDS sends are made before giving
            // up with aErrPacket.
            if (sends == CHUNK_SENDS) {
                Log::log(0, "\nNETWORK: Chunk not accepted after %u sends.\n", CHUNK_SENDS);
                result = fail(aErrPacket, "the module did not take " + byteRange(length - remaining, n, length) +
                                              " in " + std::to_string(CHUNK_SENDS) + " sends");
                break;
            }
            result = send(request, static_cast<uint8_t>(1 + n));
            if (result != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", result);
                return sendFailed(result);
            }
            uint8_t reply[REPLY_BYTES] = {};
            uint8_t replyLength = 0;
            // A missing or lost reply records its specific reason in problem_, but the code
            // returned is aErrPacket, not the receive code.
            const aErr answered = await(val_UPGRADE_DATA, reply, replyLength);
            if (answered != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                replyFailed(answered, byteRange(length - remaining, n, length).c_str());
                result = aErrPacket;
                break;
            }
            // A reply without its count byte counts as a wrong count.
            const int count = LoaderProtocol::dataReplyCount(reply, replyLength);
            if (count != n) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", count, n);
                continue;
            }
            accepted = true;
        }
        // Reached when the send budget ran out or no reply came; result already holds the failure
        // code.
        if (!accepted) break;
        // Only accepted chunks enter the sum, which wraps modulo 2^32: bytes 0xFF and 0x02 add
        // 0x101.
        for (uint8_t i = 0; i < n; ++i) sum += bytes[i];
        remaining -= n;
        bytes += n;
        chunkCount += 1;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", n,
                 static_cast<int>(remaining), static_cast<int>(length));
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
             static_cast<int>(length));
    // A failed chunk or a disabled sum check returns here, so the SUM request goes out only after
    // every byte was accepted.
    if (result != aErrNone || !verifySum) return result;

    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[] = {val_UPGRADE_SUM};
    // The send result is not checked yet. The reply is awaited regardless, and the send error is
    // reported only if no answer comes.
    const aErr sent = send(request, sizeof request);
    uint8_t reply[REPLY_BYTES] = {};
    uint8_t replyLength = 0;
    const aErr answered = await(val_UPGRADE_STATUS, reply, replyLength);
    if (answered != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        if (sent != aErrNone)
            sendFailed(sent);
        else
            replyFailed(answered, "the sum check");
        // Either way the caller gets aErrPacket; problem_ says whether the send or the reply
        // failed.
        return aErrPacket;
    }
    uint8_t status = 0;
    uint32_t moduleSum = 0;
    if (!LoaderProtocol::parseSumReply(reply, replyLength, status, moduleSum)) {
        Log::log(0, "\nNETWORK: Short reply to UPGRADE_SUM [%d bytes].\n", replyLength);
        return fail(aErrPacket,
                    "the module's answer to the sum check was too short (" + std::to_string(replyLength) + " bytes)");
    }
    // The transfer counts only when the module reports status 0 and a sum equal to the host's;
    // either difference fails with aErrInvalidOption.
    if (status == 0 && moduleSum == sum) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
                 moduleSum, static_cast<int>(chunkCount));
        return aErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, moduleSum);
    char why[96];
    std::snprintf(why, sizeof why, "the module's sum %08X of %u bytes differs from %08X (status %u)", moduleSum, length,
                  sum, status);
    return fail(aErrInvalidOption, why);
}

// Sends a loader block's bytes after its ADDRESS_BYTES address prefix as one run of chunks; the
// chunk count is discarded.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* blockData, uint32_t length) {
    if (!blockData || length < ADDRESS_BYTES) {
        Log::log(0, "NETWORK: Block of %u bytes has no image to transfer\n", length);
        return fail(aErrSize, "the block holds " + std::to_string(length) + " bytes, too few for its load address");
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n",
             LoaderProtocol::blockAddress(blockData), static_cast<int>(length - ADDRESS_BYTES));
    uint32_t count = 0;
    return _block_transfer(blockData + ADDRESS_BYTES, length - ADDRESS_BYTES, count);
}

// Splits the block's payload into pieces of pieceSize, the size TransferPrepare returned. Each
// piece goes through _block_transfer and is then committed with FirmwareWrite before the next one
// starts. For example, a 600-byte payload with pieceSize 256 goes as pieces of 256, 256 and 88
// bytes.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* blockData, uint32_t length, uint16_t pieceSize,
                                     UpdaterDisplayInterface& display) {
    if (!blockData || length < ADDRESS_BYTES) {
        Log::log(0, "NETWORK: Block of %u bytes has no image to transfer\n", length);
        return fail(aErrSize, "the block holds " + std::to_string(length) + " bytes, too few for its load address");
    }
    // A zero size would make every piece 0 bytes, so remaining would never shrink and the loop
    // would not end.
    if (pieceSize == 0) {
        Log::log(0, "NETWORK: Loader asked for firmware pieces of 0 bytes\n");
        return fail(aErrInvalidOption, "the module's loader asked for pieces of 0 bytes");
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n",
             LoaderProtocol::blockAddress(blockData), static_cast<int>(length - ADDRESS_BYTES));
    uint32_t remaining = length - ADDRESS_BYTES;
    const uint8_t* position = blockData + ADDRESS_BYTES;
    uint32_t count = 0;
    aErr result = aErrNone;
    // Progress is shown for the whole block and hidden again after the loop, on success or
    // failure.
    display.display_progress(true);
    while (remaining > 0 && result == aErrNone) {
        const uint32_t piece = std::min<uint32_t>(remaining, pieceSize);
        result = _block_transfer(position, piece, count);
        if (result == aErrNone) {
            remaining -= piece;
            position += piece;
            count += 1;
            // Because length includes the address bytes, the fraction counts them as done from the
            // start and reaches exactly 1.0 when remaining hits 0.
            display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                     static_cast<int>(piece), static_cast<int>(remaining), static_cast<int>(length));
            // A failed write leaves result set, which ends the loop with this piece already
            // counted in remaining and in the progress.
            result = FirmwareWrite(piece);
        }
    }
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
             static_cast<int>(length));
    if (result != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return result;
}

// Sends a WRITE request built from pieceLength. A send error returns its own code, while no reply,
// a short reply or a nonzero status all return aErrInvalidOption, with problem_ telling which case
// occurred.
aErr UpdaterEntity::FirmwareWrite(uint32_t pieceLength) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             static_cast<int>(pieceLength));
    const auto request = LoaderProtocol::writeRequest(pieceLength);
    const aErr result = send(request.data(), static_cast<uint8_t>(request.size()));
    if (result != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", result,
                 aError_GetErrorText(result));
        return sendFailed(result);
    }
    uint8_t reply[REPLY_BYTES] = {};
    uint8_t replyLength = 0;
    uint8_t status = 0;
    const aErr answered = await(val_UPGRADE_STATUS, reply, replyLength);
    // Status is parsed only when a reply arrived, so it stays 0 for a missing or short reply, and
    // the branches below tell those cases apart.
    const bool parsed = answered == aErrNone && LoaderProtocol::parseStatusReply(reply, replyLength, status);
    if (!parsed || status != 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        const std::string what = "the write of " + std::to_string(pieceLength) + " bytes";
        if (answered != aErrNone) {
            replyFailed(answered, what.c_str());
        } else if (!parsed) {
            fail(aErrInvalidOption,
                 "the module's answer to " + what + " was too short (" + std::to_string(replyLength) + " bytes)");
        } else {
            fail(aErrInvalidOption, "the module refused " + what + " (status " + std::to_string(status) + ")");
        }
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

// Tells the loader to start and waits for option val_UPGRADE_LOAD. When no reply comes, it
// reconnects with 500 ms between tries and waits once more on the new link. Both later failures
// return aErrTimeout, with problem_ saying whether the module could not be reached or did not
// confirm.
aErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const uint8_t request[] = {val_UPGRADE_LOAD};
    aErr result = send(request, sizeof request);
    if (result != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", result);
        return sendFailed(result);
    }
    uint8_t reply[REPLY_BYTES] = {};
    uint8_t replyLength = 0;
    if (await(val_UPGRADE_LOAD, reply, replyLength) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // The module usually drops its link as it restarts into the loader.
    result = _reconnect(500);
    if (result != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", result,
                 aError_GetErrorText(result));
        return fail(aErrTimeout,
                    "the module did not confirm the start of its loader and could not be reached "
                    "again: " +
                        codeText(result));
    }
    result = await(val_UPGRADE_LOAD, reply, replyLength);
    if (result != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", result,
                 aError_GetErrorText(result));
        return fail(aErrTimeout, "the module came back but did not confirm the start of its loader");
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
}

// Tries the module's stored link specifier up to RECONNECT_ATTEMPTS times, then a USB connect by
// DEFAULT_SERIAL as often, sleeping delayMs after every failed try, including the last. With
// delayMs 500, a full failure sleeps 10 times for 5 seconds in all, plus the connect calls. It
// returns the last attempt's error, or aErrResource when there is no module.
aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
    if (!module) return aErrResource;
    aErr result = aErrConnection;
    for (uint32_t attempt = 1; attempt <= RECONNECT_ATTEMPTS; ++attempt) {
        Log::log(DEBUG_Network2, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", static_cast<int>(attempt),
                 static_cast<int>(RECONNECT_ATTEMPTS));
        // A failed attempt can leave a link that never ran; reconnecting needs it gone.
        module->disconnect();
        result = module->reconnect();
        if (result == aErrNone) {
            Log::log(DEBUG_Network2, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_Network2, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(delayMs));
        aTime_MSSleep(delayMs);
    }
    for (uint32_t attempt = 1; attempt <= RECONNECT_ATTEMPTS; ++attempt) {
        Log::log(DEBUG_Network2, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n",
                 static_cast<int>(attempt), static_cast<int>(RECONNECT_ATTEMPTS));
        // Disconnected first for the same reason as in the first round.
        module->disconnect();
        result = module->connect(USB, DEFAULT_SERIAL);
        if (result == aErrNone) {
            Log::log(DEBUG_Network2, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_Network2, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(delayMs));
        aTime_MSSleep(delayMs);
    }
    return result;
}

// Sends the REBOOT request and, while the link stays up, waits in passes of REBOOT_POLL_MS for it
// to drop, turning the spinner after each pass. The wait ends when the link drops, when restart
// reaches a verdict, after one pass if noLinkDropWait is set, or with aErrTimeout once
// REBOOT_DROP_LIMIT_MS has passed; otherwise the send result is returned.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display, RestartWatch* restart) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[] = {val_UPGRADE_REBOOT};
    const aErr result = send(request, sizeof request);
    // A failed send is only logged here; the wait still runs, and the failure is reported to the
    // user after it.
    if (result != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    if (restart) {
        restart->rebootSent();
        // A module that is back at once (one behind a router) tells so at once.
        if (result == aErrNone) restart->look();
    }
    // With the link up the whole time, each pass lasts 250 ms, so the 30000 ms limit allows about
    // 120 passes.
    const uint64_t deadline = aTime_GetMonotonicMS() + REBOOT_DROP_LIMIT_MS;
    while (module && module->isConnected()) {
        // The module's own answer may tell its restart while its link still looks up.
        if (restart && restart->verdict() != RestartWatch::Verdict::Undecided) break;
        const uint64_t passEnd = aTime_GetMonotonicMS() + REBOOT_POLL_MS;
        // With noLinkDropWait set, the pass ignores the link and always lasts the full 250 ms.
        while (aTime_GetMonotonicMS() < passEnd && (noLinkDropWait || module->isConnected()))
            aTime_MSSleep(REBOOT_LOOK_MS);
        display.update_spinner(true, REBOOT_LABEL);
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        if (noLinkDropWait) break;
        // restart is asked to look again after each pass, so its verdict can end the wait at the
        // next check of the loop.
        if (restart) restart->look();
        // The deadline is checked only after a full pass and its look, so the timeout can land up
        // to one pass past the limit.
        if (aTime_GetMonotonicMS() >= deadline) {
            display.update_spinner(false, REBOOT_LABEL);
            display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "Device did not restart: its link was still up after %u seconds",
                            static_cast<unsigned>(REBOOT_DROP_LIMIT_MS / 1000));
            return aErrTimeout;
        }
    }
    display.update_spinner(false, REBOOT_LABEL);
    // sendFailed fills problem_ from the send code so that the reason line below can print it.
    if (result != aErrNone) {
        sendFailed(result);
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to send the reboot request");
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Reason: %s", problem_.c_str());
    }
    return result;
}
