// digest.h: the content digest of the checksum trailer: XXH3-128 (xxHash), taken over bytes handed
// over piece by piece, over a whole input stream, or over everything written to an output stream.
// xxHash is compiled into this file's object (header-only), so the module needs no xxHash library
// at run time. Nothing here allocates; the hashing state lives inside the hasher.
#ifndef VORLIX_DIGEST_H
#define VORLIX_DIGEST_H

#include "patch/patch_types.h"

constexpr kavren_size_t kDigest128Size = 16;

// A digest in xxHash's canonical form: the 128-bit value, most significant byte first.
struct TDigest128 {
    kavren_byte bytes[kDigest128Size];
};

inline bool operator==(const TDigest128& a, const TDigest128& b) {
    for (kavren_size_t i = 0; i < kDigest128Size; ++i)
        if (a.bytes[i] != b.bytes[i]) return false;
    return true;
}
inline bool operator!=(const TDigest128& a, const TDigest128& b) { return !(a == b); }

// XXH3-128 with seed 0 over everything update() was given since construction.
class TDigest128Hasher {
public:
    TDigest128Hasher();
    void update(const kavren_byte* data, kavren_size_t size);
    TDigest128 digest() const;

private:
    // Room for xxHash's streaming state (checked against its real size where it is used).
    alignas(64) unsigned char m_state[640];
};

// The digest of all of stream, read front to back through [buf, buf + bufSize); false when a read
// fails. bufSize must not be 0.
kavren_BOOL digestStream(const kavren_TStreamInput* stream, kavren_byte* buf, kavren_size_t bufSize,
                         TDigest128* out_digest);

// 32 bits of XXH3-64 of [data, data + size): the trailer's check of its own bytes.
kavren_uint digestCheck32(const kavren_byte* data, kavren_size_t size);

// An output stream that forwards every write to target and takes the digest of the bytes on the
// way. Writes must come in order, each starting where the last one ended, as the patchers write;
// any other write fails.
struct TDigestOutput : public kavren_TStreamOutput {
    explicit TDigestOutput(const kavren_TStreamOutput* target);
    TDigestOutput(const TDigestOutput&) = delete;
    TDigestOutput& operator=(const TDigestOutput&) = delete;

    const kavren_TStreamOutput* target;
    kavren_StreamPos_t writtenSize;
    TDigest128Hasher hasher;
};

#endif
