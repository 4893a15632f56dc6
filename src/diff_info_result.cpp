// diff_info_result.cpp: the fields of info()'s result, in the order the header has them.
#include "diff_info_result.h"

#include <string>
#include <utility>

namespace vorlixNode {

// Builds a plain JavaScript object from an already filled TDiffDescription; the diff itself is not
// read here. diffInfoObject creates the object and sets its keys in a fixed sequence, picking the
// size fields by format and leaving the tree and trailer parts to their own helpers. Sizes pass
// through _setSize and digests through _hex, so each kind of value has one representation. No
// state is kept between calls, but JavaScript values are created throughout, so this has to run on
// the JavaScript thread.
static std::string _hex(const TDigest128& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (kavren_byte b : digest.bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// The cast to double is exact up to 2^53; above that, neighbouring values merge: 9007199254740993
// reads as 9007199254740992.
static void _setSize(Napi::Object& object, const char* name, kavren_StreamPos_t value) {
    object.Set(name, Napi::Number::New(object.Env(), (double)value));
}

// The five keys are set in every case, so a caller can read them without testing for their
// existence first.
static Napi::Object _trailerObject(Napi::Env env, const vorlix::TDiffDescription& d) {
    Napi::Object trailer = Napi::Object::New(env);
    trailer.Set("present", Napi::Boolean::New(env, d.isTrailerPresent));
    trailer.Set("valid", Napi::Boolean::New(env, d.isTrailerValid));
    // Digest bytes of a trailer that is not valid are withheld as null, so they can't be mistaken
    // for a real checksum.
    const auto digest = [&](const TDigest128& value) -> Napi::Value {
        if (!d.isTrailerValid) return env.Null();
        return Napi::String::New(env, _hex(value));
    };
    trailer.Set("algorithm", d.isTrailerValid ? Napi::String::New(env, "XXH3-128") : env.Null());
    trailer.Set("newDigest", digest(d.trailer.newDigest));
    trailer.Set("oldDigest", digest(d.trailer.oldDigest));
    return trailer;
}

// The section names of the compressed format's header, in its order.
static const char* const kSectionFields[][2] = {{"coversSize", "coversStoredSize"},
                                                {"rleCtrlSize", "rleCtrlStoredSize"},
                                                {"rleCodeSize", "rleCodeStoredSize"},
                                                {"newDataDiffSize", "newDataDiffStoredSize"}};

// What a tree diff's container and manifest declare, after the content diff's fields.
static void _setTreeFields(Napi::Object& object, const vorlix::TTreeDiffSummary& t) {
    // Widening each field to uint64_t lets one loop set them all. The row order is visible to
    // callers, because JavaScript enumerates such string keys in insertion order.
    const std::pair<const char*, uint64_t> fields[] = {{"version", t.version},
                                                       {"flags", t.flags},
                                                       {"manifestSize", t.manifestSize},
                                                       {"manifestStoredSize", t.manifestStoredSize},
                                                       {"contentDiffSize", t.contentDiffSize},
                                                       {"keptEntries", t.keptEntries},
                                                       {"knownOldEntries", t.knownOldEntries},
                                                       {"files", t.files},
                                                       {"streamFiles", t.streamFiles},
                                                       {"oldCopies", t.oldCopies},
                                                       {"newCopies", t.newCopies},
                                                       {"hardLinks", t.hardLinks},
                                                       {"symlinks", t.symlinks},
                                                       {"directories", t.directories},
                                                       {"removedEntries", t.removedEntries},
                                                       {"listedOldFiles", t.listedOldFiles},
                                                       {"oldStreamFiles", t.oldStreamFiles},
                                                       {"extraDirectories", t.extraDirectories},
                                                       {"extraEntries", t.extraEntries},
                                                       {"rootMode", t.rootMode}};
    for (const auto& field : fields) _setSize(object, field.first, field.second);
}

// With no default case, compilers that check switches over enums can point out a format added
// without a name here.
static const char* _formatName(vorlix::TDiffFormat format) {
    switch (format) {
        case vorlix::TDiffFormat::single:
            return "single";
        case vorlix::TDiffFormat::compressed:
            return "compressed";
        case vorlix::TDiffFormat::tree:
            return "tree";
    }
    return "";
}

Napi::Object diffInfoObject(Napi::Env env, const vorlix::TDiffDescription& d) {
    // A tree diff's content diff is a single compressed diff: its payload's fields are the same.
    const bool isSingle = d.format != vorlix::TDiffFormat::compressed;
    Napi::Object object = Napi::Object::New(env);
    object.Set("format", Napi::String::New(env, _formatName(d.format)));
    object.Set("compressType", Napi::String::New(env, d.compressType));
    _setSize(object, "newDataSize", d.newDataSize);
    _setSize(object, "oldDataSize", d.oldDataSize);
    _setSize(object, "coverCount", d.coverCount);
    // A tree diff takes this branch too and gains its own fields further down, so it shows
    // stepMemSize first and version later.
    if (isSingle) {
        _setSize(object, "stepMemSize", d.stepMemSize);
        _setSize(object, "uncompressedSize", d.payload.size);
        _setSize(object, "compressedSize", d.payload.storedSize);
    } else {
        // Row i of kSectionFields names sections[i], so both must keep the same order and length:
        // i = 0 fills coversSize and coversStoredSize from sections[0].
        for (size_t i = 0; i < 4; ++i) {
            _setSize(object, kSectionFields[i][0], d.sections[i].size);
            _setSize(object, kSectionFields[i][1], d.sections[i].storedSize);
        }
    }
    // The tree summary is read for this format alone; other results lack these keys altogether
    // instead of showing zeros.
    if (d.format == vorlix::TDiffFormat::tree) _setTreeFields(object, d.tree);
    _setSize(object, "headerSize", d.headerSize);
    _setSize(object, "diffSize", d.diffSize);
    object.Set("truncated", Napi::Boolean::New(env, d.isCutShort));
    object.Set("trailer", _trailerObject(env, d));
    return object;
}

}  // namespace vorlixNode
