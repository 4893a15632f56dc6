// operation_files.h: how the file operations open their inputs and report failures of their output
// file: a refused kind of input says so, and a failed write or close says what the system said.
#ifndef VORLIX_OPERATION_FILES_H
#define VORLIX_OPERATION_FILES_H

#include <string>

#include "file_for_patch.h"

namespace vorlix {

// Opens path as an input stream; throws failMessage ("open old file failed."), or, for a FIFO,
// socket or character device, failMessage with the cause in place of its final dot.
void openInputFile(kavren_TFileStreamInput* stream, const char* path, const char* failMessage);

// Throws for an output whose write or close failed with a system error: failMessage with the
// system's text in place of its final dot, and the error number, the call and the path. Does
// nothing for an output without a recorded error.
void throwIfOutputFailed(const kavren_TFileStreamOutput& stream, const char* failMessage, const char* syscall,
                         const std::string& path);

}  // namespace vorlix

#endif
