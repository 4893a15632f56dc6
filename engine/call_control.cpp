// call_control.cpp: the cancel flag, the progress counters and the two watched streams.
#include "call_control.h"

// Keeps the cancel flag and progress of a call, and wraps its streams so that ordinary reads and
// writes poll the one and advance the other. A canceled wrapper fails before touching the wrapped
// stream, and the caller sees a plain I/O failure. Progress needs setTotal first, then beginPass
// for each pass; reportPass scales a position in the pass to a share of the total, and _raiseDone
// publishes it. The atomics are relaxed: they carry values but order no other memory.
void kavren_TCallControl_cancel(kavren_TCallControl* control) {
    if (control) control->isCancelRequested.store(true, std::memory_order_relaxed);
}

bool kavren_TCallControl_isCanceled(const kavren_TCallControl* control) {
    // The walk goes upward only, so canceling a call stops its parts, while canceling a part
    // leaves the call running.
    for (; control; control = control->parent)
        if (control->isCancelRequested.load(std::memory_order_relaxed)) return true;
    return false;
}

void kavren_TCallControl_setTotal(kavren_TCallControl* control, uint64_t total) {
    if (!control) return;
    // With both fields zero, the first beginPass adds nothing and starts at 0.
    control->passBegin = 0;
    control->passSize = 0;
    control->progressDone.store(0, std::memory_order_relaxed);
    control->progressTotal.store(total, std::memory_order_relaxed);
}

// Raises the done count to done, clipped to the total; it never goes back.
static void _raiseDone(kavren_TCallControl* control, uint64_t done) {
    const uint64_t total = control->progressTotal.load(std::memory_order_relaxed);
    if (done > total) done = total;
    uint64_t seen = control->progressDone.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends without writing once another thread has
    // gone further.
    while (seen < done && !control->progressDone.compare_exchange_weak(seen, done, std::memory_order_relaxed)) {
    }
}

void kavren_TCallControl_beginPass(kavren_TCallControl* control, uint64_t passSize) {
    if (!control) return;
    // The last pass counts in full even if its reports fell short: after passes of 100 and 50
    // bytes the next begins at 150.
    control->passBegin += control->passSize;
    control->passSize = passSize;
    _raiseDone(control, control->passBegin);
}

void kavren_TCallControl_reportPass(kavren_TCallControl* control, uint64_t pos, uint64_t length) {
    if (!control) return;
    if (length == 0 || pos > length) pos = length;
    // The 128-bit product keeps large sizes from overflowing before the division. A pass of 300
    // bytes at position 50 of 200 gives 75; length 0 skips the division and gives the whole pass.
    const uint64_t inPass =
        length == 0 ? control->passSize : (uint64_t)((unsigned __int128)control->passSize * pos / length);
    _raiseDone(control, control->passBegin + inPass);
}

static kavren_BOOL _watchedRead(const kavren_TStreamInput* stream, kavren_StreamPos_t readFromPos,
                                kavren_byte* out_data, kavren_byte* out_data_end) {
    const kavren_TWatchedStreamInput* self = (const kavren_TWatchedStreamInput*)stream->streamHandle;
    if (kavren_TCallControl_isCanceled(self->control)) return kavren_FALSE;
    if (!self->source->read(self->source, readFromPos, out_data, out_data_end)) return kavren_FALSE;
    // Reported only after the read succeeded. With base 1000 and length 2000, a read of bytes 200
    // to 264 reports 1264 of 2000.
    if (self->progressLength != 0)
        kavren_TCallControl_reportPass(self->control, self->progressBase + readFromPos + (out_data_end - out_data),
                                       self->progressLength);
    return kavren_TRUE;
}

const kavren_TStreamInput* kavren_TWatchedStreamInput_init(kavren_TWatchedStreamInput* self,
                                                           const kavren_TStreamInput* source,
                                                           kavren_TCallControl* control,
                                                           kavren_StreamPos_t progressBase,
                                                           kavren_StreamPos_t progressLength) {
    if (!control) return source;
    // The handle points back at this record, so it must stay at its address while the stream is in
    // use; source and control are kept as pointers and must live as long.
    self->base.streamHandle = self;
    self->base.streamSize = source->streamSize;
    self->base.read = _watchedRead;
    self->source = source;
    self->control = control;
    self->progressBase = progressBase;
    self->progressLength = progressLength;
    return &self->base;
}

static kavren_BOOL _watchedWrite(const kavren_TStreamOutput* stream, kavren_StreamPos_t writeToPos,
                                 const kavren_byte* data, const kavren_byte* data_end) {
    const kavren_TWatchedStreamOutput* self = (const kavren_TWatchedStreamOutput*)stream->streamHandle;
    if (kavren_TCallControl_isCanceled(self->control)) return kavren_FALSE;
    if (!self->target->write(self->target, writeToPos, data, data_end)) return kavren_FALSE;
    // Using the pass size as the length makes bytes written count one to one, so the pass must be
    // sized in output bytes.
    kavren_TCallControl_reportPass(self->control, writeToPos + (data_end - data), self->control->passSize);
    return kavren_TRUE;
}

static kavren_BOOL _watchedReadWritten(const kavren_TStreamOutput* stream, kavren_StreamPos_t readFromPos,
                                       kavren_byte* out_data, kavren_byte* out_data_end) {
    const kavren_TWatchedStreamOutput* self = (const kavren_TWatchedStreamOutput*)stream->streamHandle;
    if (kavren_TCallControl_isCanceled(self->control)) return kavren_FALSE;
    return self->target->read_writed(self->target, readFromPos, out_data, out_data_end);
}

const kavren_TStreamOutput* kavren_TWatchedStreamOutput_init(kavren_TWatchedStreamOutput* self,
                                                             const kavren_TStreamOutput* target,
                                                             kavren_TCallControl* control) {
    if (!control) return target;
    self->base.streamHandle = self;
    self->base.streamSize = target->streamSize;
    // The slot stays null when the target cannot read back, so a caller testing it sees what the
    // target can do.
    self->base.read_writed = target->read_writed ? _watchedReadWritten : nullptr;
    self->base.write = _watchedWrite;
    self->target = target;
    self->control = control;
    return &self->base;
}
