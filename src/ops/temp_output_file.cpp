// temp_output_file.cpp: exclusive creation under a random name, sync and rename on commit.
#include "temp_output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "file_for_patch.h"

namespace vorlix {

// Random names make a collision with another writer of the same target unlikely; exclusive
// creation makes one harmless.
static const int kCreateAttempts = 16;

static std::runtime_error _systemError(const char* what, int errorNumber) {
    char buf[256];
    return std::runtime_error(std::string(what) + kavren_errorText(errorNumber, buf, sizeof(buf)));
}

static std::string _tempName(const std::string& target, uint64_t r) {
    char suffix[32];
    snprintf(suffix, sizeof(suffix), ".%016llx.vlxtmp", (unsigned long long)r);
    return target + suffix;
}

void TempOutputFile::create(const char* target) {
    assert(m_tempPath.empty());
    if (!target || !*target) throw std::runtime_error("Invalid file path.");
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
        if (errno != EEXIST) throw _systemError("create temp output file failed: ", errno);
    }
    throw std::runtime_error("create temp output file failed (too many collisions).");
}

void TempOutputFile::commit() {
    if (m_tempPath.empty()) throw std::runtime_error("temp output file not created.");
    const int fd = open(m_tempPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("sync temp output file failed (open).");
    const int syncError = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    // File systems that cannot sync say so with EINVAL or EOPNOTSUPP; there is nothing to wait for.
    if (syncError != 0 && syncError != EINVAL && syncError != EOPNOTSUPP)
        throw _systemError("sync temp output file failed: ", syncError);
    if (rename(m_tempPath.c_str(), m_targetPath.c_str()) != 0)
        throw _systemError("commit output file failed (rename): ", errno);
    m_committed = true;
}

TempOutputFile::~TempOutputFile() {
    if (!m_committed && !m_tempPath.empty()) unlink(m_tempPath.c_str());
}

}  // namespace vorlix
