// temp_output_file.cpp: exclusive creation under a random name, sync and rename on commit.
#include "temp_output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <random>

#include "operation_error.h"

namespace vorlix {

// Random names make a collision with another writer of the same target unlikely; exclusive
// creation makes one harmless.
static const int kCreateAttempts = 16;

// A failed system call: the message ends with the system's text for the error.
static TOperationError _systemError(const char* what, int errorNumber, const char* syscall, const std::string& path,
                                    const std::string& dest = std::string()) {
    TErrorDetails details = systemErrorDetails(errorNumber, syscall, path);
    details.dest = dest;
    const std::string message = what + details.systemMessage;
    return TOperationError(message, std::move(details));
}

static std::string _tempName(const std::string& target, uint64_t r) {
    char suffix[32];
    snprintf(suffix, sizeof(suffix), ".%016llx.vlxtmp", (unsigned long long)r);
    return target + suffix;
}

void TempOutputFile::create(const char* target) {
    assert(m_tempPath.empty());
    if (!target || !*target) throw codedError("Invalid file path.", errorCode::kInvalidPath);
    m_targetPath = target;
    std::random_device random;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const uint64_t high = (uint32_t)random();
        const uint64_t low = (uint32_t)random();
        const std::string name = _tempName(m_targetPath, (high << 32) | low);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            m_tempPath = name;
            return;
        }
        if (errno != EEXIST) throw _systemError("create temp output file failed: ", errno, "open", name);
    }
    throw TOperationError("create temp output file failed (too many collisions).",
                          systemErrorDetails(EEXIST, "open", m_targetPath));
}

void TempOutputFile::commit() {
    if (m_tempPath.empty()) throw codedError("temp output file not created.", errorCode::kInternal);
    const int fd = open(m_tempPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw TOperationError("sync temp output file failed (open).", systemErrorDetails(errno, "open", m_tempPath));
    const int syncError = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    // File systems that cannot sync say so with EINVAL or EOPNOTSUPP; there is nothing to wait for.
    if (syncError != 0 && syncError != EINVAL && syncError != EOPNOTSUPP)
        throw _systemError("sync temp output file failed: ", syncError, "fsync", m_tempPath);
    if (rename(m_tempPath.c_str(), m_targetPath.c_str()) != 0)
        throw _systemError("commit output file failed (rename): ", errno, "rename", m_tempPath, m_targetPath);
    m_committed = true;
}

TempOutputFile::~TempOutputFile() {
    if (!m_committed && !m_tempPath.empty()) unlink(m_tempPath.c_str());
}

}  // namespace vorlix
