// Byte streams: push-back ring, all-or-nothing reads, records, C strings and files.
#include "aStream.h"

#include <cstdlib>
#include <cstring>

#include "aFile.h"

// Grows the ring by one chunk, moving the waiting bytes to its start in order.
static aErr sStreamGrowRing(aStreamRef stream) {
    // Adds one chunk of capacity; a ring of size S holding S−1 bytes becomes S plus
    // aSTREAMBUFCHUNK, with its bytes starting at index 0.
    const uint64_t newSize = stream->pushBackSize + aSTREAMBUFCHUNK;
    uint8_t* ring = static_cast<uint8_t*>(malloc(newSize));
    if (ring == nullptr) return aErrMemory;
    for (uint64_t i = 0; i < stream->pushBackCount; i++)
        ring[i] = stream->pushBack[(stream->pushBackHead + i) % stream->pushBackSize];
    free(stream->pushBack);
    stream->pushBack = ring;
    stream->pushBackSize = newSize;
    stream->pushBackHead = 0;
    stream->pushBackTail = stream->pushBackCount;
    return aErrNone;
}

// Ensures a free slot before one byte is put at the head. The ring is allocated on first use, and
// grows once the count reaches size−1, so it is never completely full.
static aErr sStreamMakeRoom(aStreamRef stream) {
    if (stream->pushBack == nullptr) {
        stream->pushBack = static_cast<uint8_t*>(malloc(aSTREAMBUFCHUNK));
        if (stream->pushBack == nullptr) return aErrMemory;
        stream->pushBackSize = aSTREAMBUFCHUNK;
        stream->pushBackCount = 0;
        stream->pushBackHead = 0;
        stream->pushBackTail = 0;
        return aErrNone;
    }
    if (stream->pushBackCount >= stream->pushBackSize - 1) return sStreamGrowRing(stream);
    return aErrNone;
}

// Returns bytes to the front of the ring, so they are read before anything waiting.
static aErr sStreamUnread(aStreamRef stream, const uint8_t* bytes, size_t count) {
    // Walks the bytes backwards, moving the head back each time, so bytes[0] ends at the head:
    // unreading "AB" onto a ring holding "C" reads back A, B, C.
    for (size_t i = count; i > 0; i--) {
        aErr err = sStreamMakeRoom(stream);
        if (err != aErrNone) return err;
        // Adding size−1 before the modulo steps back from head 0 to size−1 without unsigned
        // underflow.
        stream->pushBackHead = (stream->pushBackHead + stream->pushBackSize - 1) % stream->pushBackSize;
        stream->pushBack[stream->pushBackHead] = bytes[i - 1];
        stream->pushBackCount++;
    }
    return aErrNone;
}

static bool sStreamGetBufferedChar(aStreamRef stream, uint8_t* byte) {
    if (stream->pushBackCount == 0) return false;
    *byte = stream->pushBack[stream->pushBackHead];
    stream->pushBackHead = (stream->pushBackHead + 1) % stream->pushBackSize;
    stream->pushBackCount--;
    return true;
}

aStreamRef aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                          aStreamDeleteProc deleteProc, void* ref) {
    // calloc leaves the ring fields and the optional wait, wake and descriptor procs null or zero.
    aStreamRef stream = static_cast<aStreamRef>(calloc(1, sizeof(aStream)));
    if (stream == nullptr) return nullptr;
    stream->getProc = getProc;
    stream->putProc = putProc;
    stream->writeProc = writeProc;
    stream->deleteProc = deleteProc;
    stream->ref = ref;
    // Marks the stream valid for aVALIDSTREAM; aStream_Destroy clears it.
    stream->check = aSTREAMCHECK;
    return stream;
}

aErr aStream_SetWaitProc(aStreamRef stream, aStreamWaitProc waitProc) {
    if (!aVALIDSTREAM(stream)) return aErrParam;
    stream->waitProc = waitProc;
    return aErrNone;
}

aErr aStream_SetWakeProc(aStreamRef stream, aStreamWakeProc wakeProc) {
    if (!aVALIDSTREAM(stream)) return aErrParam;
    stream->wakeProc = wakeProc;
    return aErrNone;
}

aErr aStream_SetInputDescriptorProc(aStreamRef stream, aStreamInputDescriptorProc inputDescriptorProc) {
    if (!aVALIDSTREAM(stream)) return aErrParam;
    stream->inputDescriptorProc = inputDescriptorProc;
    return aErrNone;
}

int aStream_InputDescriptor(aStreamRef stream) {
    if (!aVALIDSTREAM(stream) || stream->inputDescriptorProc == nullptr) return -1;
    return stream->inputDescriptorProc(stream->ref);
}

aErr aStream_WakeReader(aStreamRef stream) {
    if (!aVALIDSTREAM(stream)) return aErrParam;
    if (stream->wakeProc == nullptr) return aErrUnimplemented;
    stream->wakeProc(stream->ref);
    return aErrNone;
}

aErr aStream_Read(aStreamRef stream, void* destination, size_t count) {
    if (!aVALIDSTREAM(stream) || destination == nullptr) return aErrParam;
    if (stream->getProc == nullptr) return aErrMode;
    // A zero-length read returns aErrNotReady without touching the stream.
    if (count == 0) return aErrNotReady;
    // The link reads one byte at a time: small reads need no heap.
    uint8_t small[16] = {};
    // Reads over 16 bytes take a heap buffer; if that fails the result is aErrResource.
    uint8_t* scratch = count <= sizeof(small) ? small : static_cast<uint8_t*>(malloc(count));
    if (scratch == nullptr) return aErrResource;

    aErr err = aErrNone;
    size_t taken = 0;
    // Bytes come from the ring first, then from getProc one at a time; the first error stops the
    // loop.
    while (taken < count) {
        uint8_t byte = 0;
        if (!sStreamGetBufferedChar(stream, &byte)) {
            err = stream->getProc(&byte, stream->ref);
            if (err != aErrNone) break;
        }
        scratch[taken++] = byte;
    }

    if (err == aErrNotReady) {
        // The ring is empty here (the back end is asked only then), so the bytes
        // taken go back in their order and the next read starts with them.
        aErr pushErr = sStreamUnread(stream, scratch, taken);
        if (pushErr != aErrNone) err = pushErr;
    } else if (err == aErrNone || err == aErrEOF) {
        memcpy(destination, scratch, taken);
    }
    if (scratch != small) free(scratch);
    return err;
}

aErr aStream_Write(aStreamRef stream, const void* data, size_t count) {
    if (!aVALIDSTREAM(stream) || data == nullptr) return aErrParam;
    if (stream->putProc == nullptr && stream->writeProc == nullptr) return aErrMode;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Multi-byte writes go to writeProc, as do all writes when there is no putProc; single bytes
    // go to putProc when it exists. A zero-length write succeeds without calling anything.
    if (stream->writeProc != nullptr && (count > 1 || stream->putProc == nullptr))
        return count == 0 ? aErrNone : stream->writeProc(bytes, count, stream->ref);
    for (size_t i = 0; i < count; i++) {
        aErr err = stream->putProc(&bytes[i], stream->ref);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

aErr aStream_WaitReadable(aStreamRef stream, uint32_t timeoutMs) {
    if (!aVALIDSTREAM(stream)) return aErrParam;
    if (stream->getProc == nullptr) return aErrMode;
    // Bytes waiting in the ring count as readable without asking the back end.
    if (stream->pushBackCount > 0) return aErrNone;
    if (stream->waitProc == nullptr) return aErrUnimplemented;
    return stream->waitProc(timeoutMs, stream->ref);
}

// Length of the longest proper prefix of the delimiter that ends the buffer: those
// bytes may still turn out to be the delimiter.
static size_t sPendingDelimiter(const uint8_t* buffer, size_t length, const uint8_t* delimiter,
                                size_t delimiterLength) {
    // Tries the longest candidate first: with delimiter "\r\n" and a buffer ending in '\r', it
    // returns 1.
    size_t k = delimiterLength - 1 < length ? delimiterLength - 1 : length;
    for (; k > 0; k--) {
        if (memcmp(buffer + length - k, delimiter, k) == 0) return k;
    }
    return 0;
}

aErr aStream_ReadRecord(aStreamRef stream, void* destination, size_t* length, size_t maximum, const void* delimiter,
                        size_t delimiterLength) {
    // The last check keeps maximum + delimiterLength from overflowing the allocation size.
    if (!aVALIDSTREAM(stream) || destination == nullptr || delimiter == nullptr || delimiterLength == 0 ||
        maximum == 0 || maximum > SIZE_MAX - delimiterLength)
        return aErrParam;
    const uint8_t* delim = static_cast<const uint8_t*>(delimiter);
    // Room for a full record plus a delimiter that is still being matched.
    uint8_t* scratch = static_cast<uint8_t*>(malloc(maximum + delimiterLength));
    if (scratch == nullptr) return aErrResource;

    aErr err = aErrNone;
    size_t taken = 0;
    size_t recordLength = 0;
    for (;;) {
        uint8_t byte = 0;
        // Reads through aStream_Read, so bytes pushed back earlier come first.
        err = aStream_Read(stream, &byte, 1);
        if (err == aErrEOF) {
            // At the end of input, what was taken forms the record, capped at maximum; aErrEOF is
            // reported only when nothing was taken.
            recordLength = taken < maximum ? taken : maximum;
            err = taken > 0 ? aErrNone : aErrEOF;
            break;
        }
        if (err != aErrNone) break;
        scratch[taken++] = byte;
        // The delimiter is consumed but excluded from the record; setting taken to the record
        // length leaves nothing to push back.
        if (taken >= delimiterLength && memcmp(scratch + taken - delimiterLength, delim, delimiterLength) == 0) {
            recordLength = taken - delimiterLength;
            taken = recordLength;
            break;
        }
        // Example with maximum 4 and "\r\n": "abcd" completes a record; "abc\r" keeps reading;
        // "abc\rx" returns "abc\r" and pushes 'x' back; "abc\r\n" instead matches the delimiter
        // and returns "abc".
        if (taken - sPendingDelimiter(scratch, taken, delim, delimiterLength) >= maximum) {
            recordLength = maximum;
            break;
        }
    }

    if (err == aErrNone || err == aErrEOF) {
        // Bytes beyond a full record were only a partial delimiter match: input left
        // in the stream.
        if (taken > recordLength) {
            aErr pushErr = sStreamUnread(stream, scratch + recordLength, taken - recordLength);
            if (pushErr != aErrNone) err = pushErr;
        }
        if (err == aErrNone || err == aErrEOF) {
            memcpy(destination, scratch, recordLength);
            if (length != nullptr) *length = recordLength;
        }
    } else if (err == aErrNotReady) {
        aErr pushErr = sStreamUnread(stream, scratch, taken);
        if (pushErr != aErrNone) err = pushErr;
    }
    free(scratch);
    return err;
}

aErr aStream_WriteRecord(aStreamRef stream, const void* data, size_t length, const void* delimiter,
                         size_t delimiterLength) {
    if (!aVALIDSTREAM(stream) || data == nullptr || delimiter == nullptr || delimiterLength == 0) return aErrParam;
    aErr err = aStream_Write(stream, data, length);
    // The delimiter is written only when the data write succeeded.
    if (err == aErrNone) err = aStream_Write(stream, delimiter, delimiterLength);
    return err;
}

static aErr sReadCString(aStreamRef stream, char* buffer, size_t bufferSize, const void* delimiter,
                         size_t delimiterLength) {
    // At least one character plus the terminator must fit.
    if (buffer == nullptr || bufferSize < 2) return aErrParam;
    size_t length = 0;
    // The maximum is bufferSize−1, leaving room for the terminator.
    aErr err = aStream_ReadRecord(stream, buffer, &length, bufferSize - 1, delimiter, delimiterLength);
    if (err == aErrNone)
        buffer[length] = '\0';
    else if (err == aErrEOF)
        buffer[0] = '\0';
    return err;
}

aErr aStream_ReadCString(aStreamRef stream, char* buffer, size_t bufferSize) {
    // The delimiter is the NUL byte, so a string ends at its terminator.
    const uint8_t terminator = 0;
    return sReadCString(stream, buffer, bufferSize, &terminator, 1);
}

aErr aStream_WriteCString(aStreamRef stream, const char* string) {
    if (string == nullptr) return aErrParam;
    // The terminator is written too, so aStream_ReadCString takes it as the delimiter.
    return aStream_Write(stream, string, strlen(string) + 1);
}

aErr aStream_ReadCStringRecord(aStreamRef stream, char* buffer, size_t bufferSize, const char* delimiter) {
    if (delimiter == nullptr) return aErrParam;
    return sReadCString(stream, buffer, bufferSize, delimiter, strlen(delimiter));
}

aErr aStream_WriteCStringRecord(aStreamRef stream, const char* string, const char* delimiter) {
    if (string == nullptr || delimiter == nullptr) return aErrParam;
    // The delimiter is written with its terminating NUL.
    return aStream_WriteRecord(stream, string, strlen(string), delimiter, strlen(delimiter) + 1);
}

aErr aStream_Flush(aStreamRef source, aStreamRef destination) {
    if (!aVALIDSTREAM(source) || !aVALIDSTREAM(destination)) return aErrParam;
    // Copies byte by byte straight through the back ends, not through the ring; the end of source
    // counts as success.
    if (source->getProc == nullptr || destination->putProc == nullptr) return aErrMode;
    for (;;) {
        uint8_t byte = 0;
        aErr err = source->getProc(&byte, source->ref);
        if (err == aErrEOF) return aErrNone;
        if (err != aErrNone) return err;
        err = destination->putProc(&byte, destination->ref);
        if (err != aErrNone) return err;
    }
}

aErr aStream_Destroy(aStreamRef* stream) {
    // The caller's handle is cleared before the validity check, so it is null even when aErrParam
    // is returned.
    if (stream == nullptr) return aErrParam;
    aStreamRef s = *stream;
    *stream = nullptr;
    if (!aVALIDSTREAM(s)) return aErrParam;
    aErr err = aErrNone;
    // The deleteProc result is returned, but the ring and stream are freed either way.
    if (s->deleteProc != nullptr) err = s->deleteProc(s->ref);
    free(s->pushBack);
    // Cleared before freeing, so aVALIDSTREAM does not accept the freed block.
    s->check = 0;
    free(s);
    return err;
}

static aErr sFileStreamGet(uint8_t* byte, void* ref) {
    if (ref == nullptr) return aErrIO;
    size_t got = 0;
    aErr err = aFile_Read(static_cast<aFileRef>(ref), byte, 1, &got);
    // A read that returns no byte without an error is reported as end of input.
    if (err == aErrNone && got != 1) return aErrEOF;
    return err;
}

static aErr sFileStreamPut(const uint8_t* byte, void* ref) {
    if (ref == nullptr) return aErrIO;
    return aFile_Write(static_cast<aFileRef>(ref), byte, 1, nullptr);
}

static aErr sFileStreamWrite(const uint8_t* data, size_t count, void* ref) {
    if (ref == nullptr) return aErrIO;
    size_t written = 0;
    aErr err = aFile_Write(static_cast<aFileRef>(ref), data, count, &written);
    // A short write is reported as aErrIO.
    if (err == aErrNone && written != count) return aErrIO;
    return err;
}

static aErr sFileStreamDelete(void* ref) {
    if (ref == nullptr) return aErrIO;
    aFileRef file = static_cast<aFileRef>(ref);
    return aFile_Close(&file);
}

// A file always has its next byte (or its end) at hand.
static aErr sFileStreamWait(uint32_t, void* ref) {
    return ref == nullptr ? aErrIO : aErrNone;
}

static aErr sCreateFileStream(const char* path, aFileMode mode, aStreamRef* stream) {
    // An invalid out pointer or path gives aErrResource.
    if (stream == nullptr) return aErrResource;
    *stream = nullptr;
    if (path == nullptr) return aErrResource;
    aFileRef file = aFile_Open(path, mode);
    if (file == nullptr) return aErrResource;
    // Input streams get only a get proc; output streams get put and write procs.
    aStreamRef s = mode == aFileModeRead
                       ? aStream_Create(sFileStreamGet, nullptr, nullptr, sFileStreamDelete, file)
                       : aStream_Create(nullptr, sFileStreamPut, sFileStreamWrite, sFileStreamDelete, file);
    if (s == nullptr) {
        // The file is closed if the stream cannot be made.
        aFile_Close(&file);
        return aErrResource;
    }
    // Only input streams get a wait proc.
    if (mode == aFileModeRead) aStream_SetWaitProc(s, sFileStreamWait);
    *stream = s;
    return aErrNone;
}

aErr aStream_CreateFileInput(const char* path, aStreamRef* stream) {
    return sCreateFileStream(path, aFileModeRead, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStreamRef* stream) {
    return sCreateFileStream(path, aFileModeWrite, stream);
}
