// digest.cpp: XXH3-128 over pieces, streams and written output. xxHash is inlined here
// (XXH_INLINE_ALL): its functions become private to this object and nothing links to libxxhash.
#include "digest.h"

#include <new>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

// Keeps xxHash's streaming state in raw bytes inside the hasher, so users of the header never see
// xxHash's types; these two casts are the way back to it. Whole streams and written output both
// feed the same hasher piece by piece, and how the bytes are split does not change the digest.
XXH3_state_t* _state(unsigned char* storage) { return reinterpret_cast<XXH3_state_t*>(storage); }
const XXH3_state_t* _state(const unsigned char* storage) { return reinterpret_cast<const XXH3_state_t*>(storage); }

}  // namespace

TDigest128Hasher::TDigest128Hasher() {
    static_assert(sizeof(XXH3_state_t) <= sizeof(m_state), "the hasher's room is too small for xxHash's state");
    static_assert(alignof(XXH3_state_t) <= 64, "xxHash's state needs a stronger alignment");
    // Placement new starts the state's lifetime in the member's own bytes, and the reset must come
    // before the first update.
    XXH3_128bits_reset(new (m_state) XXH3_state_t);
}

void TDigest128Hasher::update(const kavren_byte* data, kavren_size_t size) {
    // An empty piece adds nothing, and skipping it keeps a possibly null pointer away from xxHash.
    if (size > 0) XXH3_128bits_update(_state(m_state), data, size);
}

TDigest128 TDigest128Hasher::digest() const {
    XXH128_canonical_t canonical;
    // The canonical form has the same byte order on every machine, so digests can be stored and
    // compared as bytes. Taking it leaves the state unchanged, and more updates may follow.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(_state(m_state)));
    TDigest128 result;
    static_assert(sizeof(canonical.digest) == sizeof(result.bytes), "a 128-bit digest is 16 bytes");
    for (kavren_size_t i = 0; i < kDigest128Size; ++i) result.bytes[i] = canonical.digest[i];
    return result;
}

kavren_BOOL digestStream(const kavren_TStreamInput* stream, kavren_byte* buf, kavren_size_t bufSize,
                         TDigest128* out_digest) {
    TDigest128Hasher hasher;
    for (kavren_StreamPos_t pos = 0; pos < stream->streamSize;) {
        const kavren_StreamPos_t left = stream->streamSize - pos;
        // Compares in the stream's width before narrowing. With 2500 bytes and a buffer of 1000
        // the reads are 1000, 1000 and 500.
        const kavren_size_t n = left < bufSize ? (kavren_size_t)left : bufSize;
        if (!stream->read(stream, pos, buf, buf + n)) return kavren_FALSE;
        hasher.update(buf, n);
        pos += n;
    }
    *out_digest = hasher.digest();
    return kavren_TRUE;
}

kavren_uint digestCheck32(const kavren_byte* data, kavren_size_t size) {
    return (kavren_uint)(XXH3_64bits(data, size) & 0xffffffffu);
}

static kavren_BOOL _digestOutput_write(const kavren_TStreamOutput* stream, kavren_StreamPos_t writeToPos,
                                       const kavren_byte* data, const kavren_byte* data_end) {
    TDigestOutput* self = (TDigestOutput*)stream->streamHandle;
    // A running hash cannot go back or leave a gap, so a write at any other position would make
    // the digest differ from the target's content.
    if (writeToPos != self->writtenSize) return kavren_FALSE;
    // Forwarding comes first: when the target fails, neither the hasher nor writtenSize has moved.
    if (!self->target->write(self->target, writeToPos, data, data_end)) return kavren_FALSE;
    const kavren_size_t n = (kavren_size_t)(data_end - data);
    self->hasher.update(data, n);
    self->writtenSize += n;
    return kavren_TRUE;
}

static kavren_BOOL _digestOutput_readWrited(const kavren_TStreamOutput* stream, kavren_StreamPos_t readFromPos,
                                            kavren_byte* out_data, kavren_byte* out_data_end) {
    const TDigestOutput* self = (const TDigestOutput*)stream->streamHandle;
    return self->target->read_writed(self->target, readFromPos, out_data, out_data_end);
}

TDigestOutput::TDigestOutput(const kavren_TStreamOutput* target_) : target(target_), writtenSize(0) {
    // Points into this very object, so a copy would carry a handle to the original.
    streamHandle = this;
    streamSize = target_->streamSize;
    read_writed = target_->read_writed ? _digestOutput_readWrited : nullptr;
    write = _digestOutput_write;
}
