/*
 * Plays a module's firmware loader: attach registers handle, which dispatches each loader packet
 * on its option byte to one method, and every method answers through reply or status while sharing
 * the block and piece state. Until load runs, the running firmware is only taking the loader: INIT
 * sets initialised_, PREPARE needs it, and DATA bytes are only counted. After load, or from the
 * start with startInLoader, PREPARE opens a block, DATA fills piece_, WRITE commits the piece to
 * blocks_ at blockOffset_, and REBOOT may dump image() before reset. Each handler consumes its
 * one-shot fault before acting.
 */
#include "Loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "SimModule.h"

namespace modsim {

namespace {

// Values of the option byte at data[1]; Status is only sent, so an incoming 7 reaches handle's
// default branch.
enum Option : uint8_t { Init = 0, Data = 1, Load = 2, Prepare = 3, Sum = 4, Write = 5, Reboot = 6, Status = 7 };

constexpr uint32_t kLoadBase = 0x10000000;
// Empty or longer DATA chunks are answered with count 0 and not taken.
constexpr std::size_t kMaxChunk = 26;
constexpr uint8_t kStatusRefused = 1;
constexpr uint8_t kStatusWriteFault = 3;

// Eight zero-padded upper-case hex digits, e.g. 0x1F gives "0000001F".
std::string hexWord(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Most significant byte first: 10 00 00 20 gives 0x10000020; the caller must supply four bytes.
uint32_t bigEndian32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

// Starting in the loader leaves initialised_ false, which only matters while the firmware runs.
Loader::Loader(SimModule& module, const Options& options)
    : module_(module),
      pieceSize_(options.pieceSize),
      loadWay_(options.loadWay),
      dumpPath_(options.dumpImagePath),
      loaderRunning_(options.startInLoader) {}

void Loader::attach() {
    // The handler captures this, so the Loader must outlive the module's registration.
    module_.onCommand(kLoaderCommand, [this](const Packet& packet) { handle(packet); });
}

void Loader::handle(const Packet& packet) {
    // A packet shorter than two bytes maps to 0xFF and is only logged, with no reply.
    const uint8_t option = packet.data.size() > 1 ? packet.data[1] : 0xFF;
    switch (option) {
    case Init:
        return init();
    case Prepare:
        return prepare(packet);
    case Data:
        return data(packet);
    case Sum:
        return sum();
    case Write:
        return write(packet);
    case Load:
        return load();
    case Reboot:
        return reboot();
    default:
        event("unknown option " + hexByte(option));
    }
}

// Keeps blocks_, loaderBytes_ and faults_; blocks_ is emptied at the next load.
void Loader::reset() {
    initialised_ = false;
    loaderRunning_ = false;
    blockOpen_ = false;
    piece_.clear();
}

void Loader::init() {
    // Once the loader runs, INIT only empties the piece and answers.
    if (!loaderRunning_) initialised_ = true;
    piece_.clear();
    event("init");
    std::vector<uint8_t> data{kLoaderCommand, Init};
    // Appends the load base big-endian, shifting by 24, 16, 8 and 0.
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(kLoadBase >> shift));
    reply(data);
}

void Loader::prepare(const Packet& packet) {
    // Exactly 5F 03 flags A(4); every refusal answers status 1 with piece size 0.
    if (packet.data.size() != 7) {
        event("prepare malformed");
        return status(kStatusRefused, {0, 0});
    }
    // Only the running firmware needs INIT and honours the refuse fault, which stays armed.
    if (!loaderRunning_ && (faults_.refuse || !initialised_)) {
        event(faults_.refuse ? "prepare refused (fault refuse)" : "prepare refused: no init");
        return status(kStatusRefused, {0, 0});
    }
    const uint8_t flags = packet.data[2];
    blockAddress_ = bigEndian32(&packet.data[3]);
    blockOffset_ = 0;
    blockOpen_ = true;
    piece_.clear();
    // In the loader, preparing an address again drops its earlier committed bytes, since
    // blockOffset_ restarts at 0.
    if (loaderRunning_) blocks_[blockAddress_].clear();
    uint16_t size = pieceSize_;
    // Stays armed while the firmware runs and fires at the first PREPARE in the loader.
    if (faults_.pieceZero && loaderRunning_) {
        faults_.pieceZero = false;
        size = 0;
        event("fault piece-zero");
    }
    event(std::string(loaderRunning_ ? "prepare firmware" : "prepare loader") + " at 0x" + hexWord(blockAddress_) +
          " flags " + std::to_string(flags) + " piece " + std::to_string(size));
    // Piece size big-endian, e.g. 512 gives 02 00.
    status(0, {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
}

void Loader::data(const Packet& packet) {
    // handle only routes here when the option byte is present, so size is at least 2 and n cannot
    // wrap.
    const std::size_t n = packet.data.size() - 2;
    if (!blockOpen_ || n == 0 || n > kMaxChunk) {
        event("data refused: " + std::string(blockOpen_ ? "bad chunk length" : "no block prepared"));
        return reply({kLoaderCommand, Data, 0});
    }
    // drop-after is checked first; the chunk that breaks the link gets no reply.
    if (faults_.dropAfter && *faults_.dropAfter == 0) {
        faults_.dropAfter.reset();
        event("fault drop-after");
        return module_.restart(Restart::LinkLost);
    }
    // Returns before the chunk is appended and before dropAfter counts it.
    if (faults_.dataCount) {
        faults_.dataCount = false;
        event("fault data-count");
        return reply({kLoaderCommand, Data, static_cast<uint8_t>(n - 1)});
    }
    if (faults_.dropAfter) --*faults_.dropAfter;
    piece_.insert(piece_.end(), packet.data.begin() + 2, packet.data.end());
    // Firmware-phase bytes, reported and cleared by load.
    if (!loaderRunning_) loaderBytes_ += n;
    reply({kLoaderCommand, Data, static_cast<uint8_t>(n)});
}

void Loader::sum() {
    uint32_t total = 0;
    // Wraps modulo 2^32; bytes 01 02 FF sum to 0x00000102.
    for (const uint8_t byte : piece_) total += byte;
    if (faults_.sum) {
        faults_.sum = false;
        ++total;
        event("fault sum");
    }
    event("sum " + hexWord(total) + " of " + std::to_string(piece_.size()) + " bytes");
    status(0, {static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16), static_cast<uint8_t>(total >> 8),
               static_cast<uint8_t>(total)});
}

void Loader::write(const Packet& packet) {
    const std::size_t length = packet.data.size() == 4 ? (packet.data[2] << 8 | packet.data[3]) : 0;
    std::vector<uint8_t> piece;
    // Swapped out first, so every WRITE, refused or faulted, empties the piece.
    piece.swap(piece_);
    if (!loaderRunning_ || !blockOpen_ || packet.data.size() != 4) {
        event(std::string("write refused: ") + (loaderRunning_ ? "no block prepared" : "loader not running"));
        return status(kStatusRefused);
    }
    if (faults_.write) {
        faults_.write = false;
        event("fault write");
        return status(kStatusWriteFault);
    }
    // The host names the piece's low 16 bits.
    if (length != (piece.size() & 0xFFFF)) {
        event("write refused: length " + std::to_string(length) + " of " + std::to_string(piece.size()) + " bytes");
        return status(kStatusRefused);
    }
    auto& block = blocks_[blockAddress_];
    // Grows the block to cover the piece written at blockOffset_.
    if (block.size() < blockOffset_ + piece.size()) block.resize(blockOffset_ + piece.size());
    std::copy(piece.begin(), piece.end(), block.begin() + blockOffset_);
    event("write " + std::to_string(piece.size()) + " at 0x" + hexWord(blockAddress_ + blockOffset_));
    blockOffset_ += static_cast<uint32_t>(piece.size());
    status(0);
}

void Loader::load() {
    // In the loader this check is skipped, so a second LOAD restarts the loader and clears
    // blocks_.
    if (!loaderRunning_ && faults_.refuse) {
        event("load refused (fault refuse)");
        // A refused LOAD gets no reply.
        return;
    }
    event("load " + std::string(loadWayName(loadWay_)) + " after " + std::to_string(loaderBytes_) + " loader bytes");
    module_.loaderStarted();
    loaderRunning_ = true;
    blockOpen_ = false;
    piece_.clear();
    loaderBytes_ = 0;
    blocks_.clear();
    // Only Keep answers 5F 02; the other ways restart the module instead.
    switch (loadWay_) {
    case LoadWay::Keep:
        return reply({kLoaderCommand, Load});
    case LoadWay::Reconnect:
        return module_.restart(Restart::IntoLoader);
    case LoadWay::Announce:
        return module_.restart(Restart::IntoAnnouncingLoader);
    case LoadWay::Gone:
        return module_.restart(Restart::Gone);
    }
}

void Loader::reboot() {
    const LoaderFaults::Reboot fault = faults_.reboot;
    // Reset before acting, so each reboot fault fires once.
    faults_.reboot = LoaderFaults::Reboot::Taken;
    // No reply and no state change; the loader runs on.
    if (fault == LoaderFaults::Reboot::Lost) return event("fault reboot-lost");
    if (fault == LoaderFaults::Reboot::Away) {
        event("fault reboot-away");
        return module_.restart(Restart::Reboot);
    }
    // PREPARE alone creates an entry in blocks_, so this can be true with an empty image.
    const bool updated = loaderRunning_ && !blocks_.empty();
    event("reboot");
    // A failed dump is only logged; the reboot goes on.
    if (updated && !dumpPath_.empty()) {
        std::string error;
        if (dump(dumpPath_, error)) {
            event("dump " + dumpPath_ + " " + std::to_string(image().size()) + " bytes");
        } else {
            event(error);
        }
    }
    reset();
    module_.reboot(updated);
}

std::vector<uint8_t> Loader::image() const {
    std::vector<uint8_t> all;
    // std::map keeps blocks in ascending address order and gaps between addresses are not filled,
    // so blocks of 4 and 2 bytes give 6.
    for (const auto& block : blocks_) all.insert(all.end(), block.second.begin(), block.second.end());
    return all;
}

bool Loader::dump(const std::string& path, std::string& error) const {
    const auto bytes = image();
    // "wb" truncates any existing file.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // An empty image gives an empty file; fclose is checked too, since buffered bytes can fail
    // there.
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

void Loader::reply(std::vector<uint8_t> data) {
    // Answers carry the module's own address.
    module_.answer(Packet{module_.identity().address, std::move(data)});
}

void Loader::status(uint8_t code, const std::vector<uint8_t>& rest) {
    // Every status answer is 5F 07 code followed by rest.
    std::vector<uint8_t> data{kLoaderCommand, Status, code};
    data.insert(data.end(), rest.begin(), rest.end());
    reply(data);
}

void Loader::event(const std::string& text) {
    module_.log().event("loader " + hexByte(module_.identity().address) + " " + text);
}

}  // namespace modsim
