// lzma2_settings.cpp: the trials of the encoder settings (lzma2_settings.h).
#include "lzma2_settings.h"

#include <algorithm>
#include <vector>

#include "compress_plugin_demo.h"
#include "lzma2_props.h"

namespace mordu_private {

// Compares encoder settings by encoding with them and measuring the output. Both trial functions
// build their options from a preset in lzma2_encoderOptions, then run _lzma2_bufferEncode into one
// output buffer that is reused for each trial. lzma2_encodeSmallest reads the input through c's
// read position and writes a finished stream, while lzma2_rankedSettings writes nothing and leaves
// c's positions alone. Failures are left in c->failedStep.
bool lzma2_encoderOptions(int level, uint32_t dictSize, kavren_StreamPos_t inSize,
                          const TLzma2EncoderSettings& settings, lzma_options_lzma* options) {
    // lzma_lzma_preset returns true on failure. It has to run first, because it fills the whole
    // options record and would undo the fields set below.
    if (level < 0 || lzma_lzma_preset(options, (uint32_t)level)) return false;
    options->dict_size = lzma2_effectiveDictSize(dictSize, inSize);
    options->lc = settings.lc;
    options->lp = settings.lp;
    options->pb = settings.pb;
    options->nice_len = settings.niceLen;
    return true;
}

// Encodes input[0, inSize) into trial (room for any result) with options; false with c's failed step set.
static bool _lzma2_bufferEncode(TLzma2Compression* c, const lzma_options_lzma& options, const kavren_byte* input,
                                size_t inSize, std::vector<kavren_byte>& trial, size_t* trialSize) {
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, (void*)&options}, {LZMA_VLI_UNKNOWN, nullptr}};
    *trialSize = 0;
    // The encoder appends at *trialSize and advances it, so it must start at 0 for each trial.
    const lzma_ret ret = lzma_raw_buffer_encode(filters, nullptr, input, inSize, trial.data(), trialSize, trial.size());
    if (ret == LZMA_OK) return true;
    c->failedStep = ret == LZMA_MEM_ERROR ? "LzmaEnc_Create()" : "Lzma2Enc_Encode2()";
    return false;
}

void lzma2_encodeSmallest(TLzma2Compression* c, int level, uint32_t dictSize) {
    const size_t inSize = (size_t)c->in_data->streamSize;
    std::vector<kavren_byte> input, best, trial;
    try {
        input.resize(inSize);
        trial.resize((size_t)_default_maxCompressedSize(inSize));
    } catch (const std::bad_alloc&) {
        c->failedStep = "LzmaEnc_Create()";
        return;
    }
    if (!lzma2_read(c, input.data(), inSize)) return;
    for (const TLzma2EncoderSettings& settings : kLzma2EncoderSettings) {
        // Cancellation is looked for between trials only; an encoding that has begun runs to its
        // end.
        if (kavren_TCallControl_isCanceled(c->control)) {
            c->failedStep = kLzma2CallCanceledStep;
            return;
        }
        lzma_options_lzma options;
        if (!lzma2_encoderOptions(level, dictSize, inSize, settings, &options)) {
            c->failedStep = "Lzma2Enc_SetProps()";
            return;
        }
        size_t trialSize = 0;
        if (!_lzma2_bufferEncode(c, options, input.data(), inSize, trial, &trialSize)) return;
        // An encoding is never empty, as it holds at least the end marker, so an empty best means
        // the first trial. On a tie the earlier settings stay.
        if (best.empty() || trialSize < best.size()) best.assign(trial.begin(), trial.begin() + trialSize);
    }
    // This must be the same effective size the options used, or the decoder could get too small a
    // dictionary. A 100000-byte input under 8 MiB gives 10 (131072 bytes), because 9 holds only
    // 98304.
    const kavren_byte prop = lzma2_dictProp(lzma2_effectiveDictSize(dictSize, inSize));
    if (!lzma2_write(c, &prop, 1)) return;
    for (size_t pos = 0; pos < best.size(); pos += kLzma2CodeBufSize) {  // in the pieces the streaming encoder writes
        if (!lzma2_write(c, best.data() + pos, std::min(kLzma2CodeBufSize, best.size() - pos))) return;
    }
}

const TLzma2EncoderSettings* lzma2_rankedSettings(TLzma2Compression* c, int level, uint32_t dictSize) {
    if (level <= kLzma2RankLevel) return &kLzma2EncoderSettings[0];
    const size_t sampleSize = (size_t)std::min<kavren_StreamPos_t>(c->in_data->streamSize, kLzma2RankSampleSize);
    std::vector<kavren_byte> sample, trial;
    try {
        sample.resize(sampleSize);
        trial.resize((size_t)_default_maxCompressedSize(sampleSize));
    } catch (const std::bad_alloc&) {
        c->failedStep = "LzmaEnc_Create()";
        return nullptr;
    }
    // Read directly at position 0 instead of through lzma2_read, which would advance c->readPos
    // and make the real encoding start after the sample.
    if (!c->in_data->read(c->in_data, 0, sample.data(), sample.data() + sampleSize)) {
        c->failedStep = "in_data->read()";
        return nullptr;
    }
    const TLzma2EncoderSettings* best = nullptr;
    size_t bestSize = 0;
    for (size_t i = 0; i < kLzma2RankedSettingsCount; ++i) {
        const TLzma2EncoderSettings& settings = kLzma2EncoderSettings[i];
        if (kavren_TCallControl_isCanceled(c->control)) {
            c->failedStep = kLzma2CallCanceledStep;
            return nullptr;
        }
        lzma_options_lzma options;
        // The dictionary is fitted to the sample, so it is at most 256 KiB here whatever the
        // input's length.
        if (!lzma2_encoderOptions(kLzma2RankLevel, dictSize, sampleSize, settings, &options)) {
            c->failedStep = "Lzma2Enc_SetProps()";
            return nullptr;
        }
        size_t trialSize = 0;
        if (!_lzma2_bufferEncode(c, options, sample.data(), sampleSize, trial, &trialSize)) return nullptr;
        // The pointer refers to the constant settings table, so it stays valid after the return; a
        // tie keeps the earlier entry.
        if (!best || trialSize < bestSize) {
            best = &settings;
            bestSize = trialSize;
        }
    }
    return best;
}

}  // namespace mordu_private
