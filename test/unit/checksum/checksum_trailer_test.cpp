// The checksum trailer: the digest (known answers, the digesting output), the trailer's layout and
// what counts as one, finding it after a diff's payload, and the verification of fresh diffs, which
// checks it as the patchers do.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "checksum/trailer_check.h"
#include "checksum/trailer_writer.h"
#include "decompress_plugin_demo.h"
#include "diff/check_diff.h"
#include "operations.h"
#include "patch/streams.h"
#include "patch_test_support.h"

using namespace patch_test;

namespace {

// High nibble first, two characters a byte, so the 16 digest bytes become 32 characters: 0x9a
// gives "9a". A failed comparison then prints readable digests.
std::string hex(const TDigest128& d) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (kavren_byte b : d.bytes) s += std::string{kHex[b >> 4], kHex[b & 15]};
    return s;
}

// Hashes the whole string in a single update, which makes it the reference for the digests taken
// in pieces or through TDigestOutput.
TDigest128 digestOf(const std::string& s) {
    TDigest128Hasher hasher;
    hasher.update((const kavren_byte*)s.data(), s.size());
    return hasher.digest();
}

// Takes the new data first, while diffOf takes the old data first. Both parameters have the same
// type, so swapped arguments still compile and merely swap the two digests in the trailer.
Bytes trailerOf(const Bytes& newData, const Bytes& oldData) {
    kavren_TStreamInput newStream, oldStream;
    mem_as_hStreamInput(&newStream, newData.data(), newData.data() + newData.size());
    mem_as_hStreamInput(&oldStream, oldData.data(), oldData.data() + oldData.size());
    Bytes trailer(kChecksumTrailerSize);
    make_checksum_trailer(&newStream, &oldStream, trailer.data());
    return trailer;
}

// With checksum true the result is the same payload followed by a trailer;
// FoundOnlyAfterTheWholePayload asserts this and then uses the plain diff's size as the trailer's
// offset.
Bytes diffOf(const Bytes& oldData, const Bytes& newData, bool checksum) {
    Bytes diff;
    vorlix::mordu(oldData.data(), oldData.size(), newData.data(), newData.size(), diff, 1, {1, checksum});
    return diff;
}

// The answer comes in two parts: the returned result, and check->isPresent, which tells whether a
// trailer was seen at all. A diff without one gives kTrailerCheck_ok with isPresent false.
TTrailerCheckResult findIn(const Bytes& diff, TTrailerCheck* check) {
    kavren_TStreamInput stream;
    mem_as_hStreamInput(&stream, diff.data(), diff.data() + diff.size());
    return trailerCheck_find(check, &stream);
}

}  // namespace

TEST(ChecksumTrailer, DigestIsXxh3_128InCanonicalForm) {
    // The values xxhsum -H2 prints.
    EXPECT_EQ(hex(digestOf("")), "99aa06d3014798d86001c324468d497f");
    EXPECT_EQ(hex(digestOf("abc")), "06b05ab6733a618578af5f94892f3950");
    // Pieces give the digest of the whole, across xxHash's internal block sizes.
    const Bytes data = randomBytes(3 * 1024 * 1024 + 17, 5);
    TDigest128Hasher pieces;
    // Piece sizes run 1, 4, 13, 40 and so on. The 14th starts at 1195735 and asks for 2391484
    // bytes, so std::min cuts it to the 1950010 that are left. pos advances before n grows, so it
    // moves by the size just hashed.
    for (size_t pos = 0, n = 1; pos < data.size(); pos += n, n = n * 3 + 1)
        pieces.update(data.data() + pos, std::min(n, data.size() - pos));
    EXPECT_EQ(hex(pieces.digest()), hex(digestOf(std::string(data.begin(), data.end()))));
}

TEST(ChecksumTrailer, DigestOutputForwardsInOrderWritesOnly) {
    // Larger than the three bytes written, so the refusals below come from the position and not
    // from a lack of room.
    Bytes target(8);
    kavren_TStreamOutput out;
    mem_as_hStreamOutput(&out, target.data(), target.data() + target.size());
    TDigestOutput digestOut(&out);
    const kavren_byte abc[] = {'a', 'b', 'c'};
    // Two bytes are accepted here, which leaves 2 as the only position the next write may have.
    // The refused writes at 1 and 3 must not move it, or the write at 2 would fail.
    EXPECT_TRUE(digestOut.write(&digestOut, 0, abc, abc + 2));
    EXPECT_FALSE(digestOut.write(&digestOut, 1, abc, abc + 1));  // a rewrite
    EXPECT_FALSE(digestOut.write(&digestOut, 3, abc, abc + 1));  // a gap
    EXPECT_TRUE(digestOut.write(&digestOut, 2, abc + 2, abc + 3));
    // Refused bytes must not reach the hasher either: a digest that took them in would differ from
    // that of "abc".
    EXPECT_EQ(hex(digestOut.hasher.digest()), hex(digestOf("abc")));
    EXPECT_EQ(std::string(target.begin(), target.begin() + 3), "abc");
}

TEST(ChecksumTrailer, LayoutAndWhatCountsAsATrailer) {
    const Bytes newData = bytesOf("new data"), oldData = bytesOf("old data");
    const Bytes trailer = trailerOf(newData, oldData);
    // The 45 bytes are the magic at 0 to 7, the algorithm at 8, the new data's digest at 9 to 24,
    // the old data's at 25 to 40, and the check in the last four.
    EXPECT_EQ(std::string(trailer.begin(), trailer.begin() + 9), std::string("VLXCKSUM\x01"));
    const TDigest128 newDigest = digestOf("new data"), oldDigest = digestOf("old data");
    EXPECT_EQ(Bytes(trailer.begin() + 9, trailer.begin() + 25), Bytes(newDigest.bytes, newDigest.bytes + 16));
    EXPECT_EQ(Bytes(trailer.begin() + 25, trailer.begin() + 41), Bytes(oldDigest.bytes, oldDigest.bytes + 16));
    TChecksumTrailer decoded;
    ASSERT_TRUE(decodeChecksumTrailer(trailer.data(), trailer.size(), &decoded));
    EXPECT_TRUE(decoded.newDigest == digestOf("new data") && decoded.oldDigest == digestOf("old data"));

    // Any byte altered, the magic's, the algorithm's, a digest's or the check's, and any length but 45.
    for (size_t i = 0; i < trailer.size(); ++i) {
        // A fresh copy each round keeps exactly one byte wrong, and the XOR flips one bit, so the
        // byte differs whatever its value was.
        Bytes altered = trailer;
        altered[i] ^= 0x10;
        EXPECT_FALSE(decodeChecksumTrailer(altered.data(), altered.size(), &decoded)) << "byte " << i;
    }
    // The casts give the list a single element type, without which it could not be deduced. Sizes
    // 0, 1 and 44 cut the trailer; 46 adds a zero byte after a whole one.
    for (size_t size : {(size_t)0, (size_t)1, kChecksumTrailerSize - 1, kChecksumTrailerSize + 1}) {
        Bytes resized = trailer;
        resized.resize(size, 0);
        EXPECT_FALSE(decodeChecksumTrailer(resized.data(), resized.size(), &decoded)) << size << " bytes";
    }
}

TEST(ChecksumTrailer, FoundOnlyAfterTheWholePayload) {
    const Bytes oldData = randomBytes(50000, 1);
    Bytes newData = oldData;
    // Repeats 3000 old bytes in the middle, so the new data is 53000 bytes long and everything
    // after the insertion is shifted against the old data.
    newData.insert(newData.begin() + 20000, oldData.begin(), oldData.begin() + 3000);
    const Bytes plain = diffOf(oldData, newData, false);
    const Bytes checked = diffOf(oldData, newData, true);
    ASSERT_EQ(checked.size(), plain.size() + kChecksumTrailerSize);
    // The trailer is purely appended and the payload does not depend on it. The cases below rely
    // on this when they take plain.size() as the end of the payload in both diffs.
    EXPECT_EQ(Bytes(checked.begin(), checked.begin() + plain.size()), plain);

    TTrailerCheck check;
    EXPECT_EQ(findIn(plain, &check), kTrailerCheck_ok);
    EXPECT_FALSE(check.isPresent);
    EXPECT_EQ(findIn(checked, &check), kTrailerCheck_ok);
    EXPECT_TRUE(check.isPresent);
    EXPECT_TRUE(check.trailer.newDigest == digestOf(std::string(newData.begin(), newData.end())));

    // What follows the payload is a trailer when it begins with the magic, and must then be exactly
    // one; anything else is no part of the diff and is ignored.
    const auto withTail = [&](const Bytes& base, size_t cut, const Bytes& extra) {
        // Cuts first and appends afterwards. No case cuts more than the trailer: 37 bytes off the
        // checked diff leave the 8 of the magic, 38 leave only 7, which no longer count as a
        // trailer.
        Bytes d(base.begin(), base.end() - cut);
        append(d, extra);
        return d;
    };
    Bytes alteredMagic = checked;
    // Offset plain.size() is the first byte of the trailer, so 'V' becomes 'W' and the 45 bytes
    // are ordinary stray ones.
    alteredMagic[plain.size()] ^= 0x01;
    struct Case {
        const char* name;
        Bytes diff;
        TTrailerCheckResult result;
        bool isPresent;
    };
    const Case cases[] = {
        {"cut by 1", withTail(checked, 1, {}), kTrailerCheck_damaged, true},
        {"cut to its magic", withTail(checked, kChecksumTrailerSize - 8, {}), kTrailerCheck_damaged, true},
        {"one byte more", withTail(checked, 0, {0}), kTrailerCheck_damaged, true},
        {"the magic alone", withTail(plain, 0, bytesOf("VLXCKSUM")), kTrailerCheck_damaged, true},
        {"cut inside its magic", withTail(checked, kChecksumTrailerSize - 7, {}), kTrailerCheck_ok, false},
        {"its magic altered", alteredMagic, kTrailerCheck_ok, false},
        {"one stray byte", withTail(plain, 0, {0}), kTrailerCheck_ok, false},
        {"45 stray bytes", withTail(plain, 0, Bytes(kChecksumTrailerSize, 'x')), kTrailerCheck_ok, false},
        {"64 KiB of stray bytes", withTail(plain, 0, randomBytes(65536, 9)), kTrailerCheck_ok, false},
    };
    // The same check object serves all cases, so each call has to set isPresent anew; a true left
    // from a damaged trailer would fail the next case without one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findIn(c.diff, &check), c.result);
        EXPECT_EQ(!!check.isPresent, c.isPresent);
        // A diff read once front to back hands over what followed its payload, at most a trailer
        // and one byte.
        const size_t tailSize = std::min(c.diff.size() - plain.size(), kChecksumTrailerSize + 1);
        // Must agree with findIn on the whole diff. 46 bytes are enough for that: one more than a
        // trailer already shows that the tail is too long, so the 64 KiB tail is judged by its
        // first 46.
        EXPECT_EQ(trailerCheck_fromTail(&check, c.diff.data() + plain.size(), tailSize), c.result);
        EXPECT_EQ(!!check.isPresent, c.isPresent);
    }
    // A payload cut short has no trailer to look for: the patcher refuses that diff itself.
    const Bytes truncated(plain.begin(), plain.end() - 1);
    // kTrailerCheck_ok speaks only of the trailer here and must not be read as a verdict on the
    // diff.
    EXPECT_EQ(findIn(truncated, &check), kTrailerCheck_ok);
    EXPECT_FALSE(check.isPresent);
}

TEST(ChecksumTrailer, VerificationChecksTheTrailerOfAFreshDiff) {
    const Bytes oldData = randomBytes(20000, 2);
    Bytes newData = oldData;
    newData[100] ^= 1;
    const Bytes diff = diffOf(oldData, newData, true);
    const auto verifies = [&](const Bytes& d) {
        return check_single_compressed_diff(newData.data(), newData.data() + newData.size(), oldData.data(),
                                            oldData.data() + oldData.size(), d.data(), d.data() + d.size(),
                                            lzma2DecompressPlugin_forVerify(), 1);
    };
    EXPECT_TRUE(verifies(diff));
    // Trailers of other data, whole and valid: one for another old file, one for other new data.
    const size_t payloadSize = diff.size() - kChecksumTrailerSize;
    Bytes otherOld(diff.begin(), diff.begin() + payloadSize);
    // The payload and the new data's digest are right, so only the comparison of the old data can
    // fail.
    append(otherOld, trailerOf(newData, randomBytes(20000, 3)));
    Bytes otherNew(diff.begin(), diff.begin() + payloadSize);
    // Here the old data's digest is right and the other one is also taken from the old data, which
    // differs from the new data in byte 100 alone.
    append(otherNew, trailerOf(oldData, oldData));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(verifies(otherOld));
    EXPECT_FALSE(verifies(otherNew));
    Bytes damaged = diff;
    // Alters the last byte of the check field. The magic stays whole, so the tail still counts as
    // a trailer and is refused as damaged instead of being ignored as stray bytes.
    damaged[diff.size() - 1] ^= 1;
    EXPECT_FALSE(verifies(damaged));
    const std::string lines = testing::internal::GetCapturedStderr();
    // Each of the three failures must leave its own line, which shows that each diff failed for
    // the intended reason. The texts stop at the parenthesis, so the arguments printed after it
    // are free to change.
    EXPECT_NE(lines.find("check trailerCheck_old("), std::string::npos) << lines;
    EXPECT_NE(lines.find("check trailerCheck_new("), std::string::npos) << lines;
    EXPECT_NE(lines.find("check trailerCheck_find("), std::string::npos) << lines;
}
