// A link-server client's frame turned into the packet the server runs: bytes that are
// one packet in wire form give exactly that packet, and whatever packet comes out has
// those bytes as its wire form, never fewer (a cut request) nor bytes from past the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "aServerInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    aPacket* packet = aServer_WireToPacket(data, size);
    const bool wireForm = size >= 2 && size <= aPACKET_MAX_WIRE && data[1] == size - 2;
    if (wireForm != (packet != nullptr)) abort();
    if (!packet) return 0;
    zframe_t* frame = aServer_PacketToFrame(packet);
    if (!frame || zframe_size(frame) != size || memcmp(zframe_data(frame), data, size) != 0) abort();
    zframe_destroy(&frame);
    aServer_RequestKey(packet);
    aServer_ExpectsReply(packet);
    aServer_DoesPacketContinue(packet);
    aPacket_Destroy(&packet);
    return 0;
}
