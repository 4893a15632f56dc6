// temp_output_file.h: the temporary file a file operation writes its output into. It lives in the
// target's directory and is reached through one descriptor from creation to commit: an unnamed
// file (O_TMPFILE) where the file system has them, so that a killed process leaves nothing behind,
// else a file created exclusively under a random name. The commit gives it the mode of the target
// it replaces (a new target gets 0666 minus the umask, as cp gives; under root also the target's
// owner and group; set-id bits only where those stay the target's), syncs it, moves it over the
// target by one rename once it is sure the name still holds this file, and syncs the directory. A
// file that is not committed is removed.
#ifndef VORLIX_TEMP_OUTPUT_FILE_H
#define VORLIX_TEMP_OUTPUT_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlix {

class TempOutputFile {
public:
    TempOutputFile() = default;
    ~TempOutputFile();
    TempOutputFile(const TempOutputFile&) = delete;
    TempOutputFile& operator=(const TempOutputFile&) = delete;
    TempOutputFile(TempOutputFile&& other) noexcept;
    TempOutputFile& operator=(TempOutputFile&& other) noexcept;

    enum class Naming { unnamedWherePossible, named };
    // Creates the empty temporary file beside target; a named one is called target +
    // ".<16 hex digits>.vlxtmp", the target's name cut short where that is too long. Readable and
    // writable only by its owner until the commit. A target name the directory cannot hold is
    // refused here.
    void create(const char* target, Naming naming = Naming::unnamedWherePossible);
    bool isCreated() const { return m_fd >= 0; }
    // The descriptor the output is written and read back through (for reading and writing).
    int fd() const { return m_fd; }

    // sync() then publish(); call after every stream on the file is closed.
    void commit();
    // Flushes the file's data to stable storage.
    void sync();
    // Gives the file its final mode, moves it over the target and syncs the directory.
    void publish();

    const std::string& targetPath() const { return m_targetPath; }
    // The path of the named temporary file; empty before create and while the file is unnamed.
    const std::string& tempPath() const { return m_tempPath; }
    // The path that names the file in errors: its temporary name while it has one, else the target.
    const std::string& path() const { return m_tempPath.empty() ? m_targetPath : m_tempPath; }

private:
    void createNamed();
    void linkIn();
    bool isOurName(const std::string& name) const;
    void setTempName(const std::string& name);

    std::string m_targetPath;
    std::string m_baseName;  // the target's name in its directory
    std::string m_dirPath;   // the target's directory, as the target path names it
    std::string m_tempName;  // the temporary file's name in the directory; empty while unnamed
    std::string m_tempPath;
    int m_dirFd = -1;
    int m_fd = -1;
    size_t m_nameMax = 0;      // the longest name the directory takes
    mode_t m_newFileMode = 0;  // 0666 minus the umask, as creating the file left it
    dev_t m_device = 0;
    ino_t m_inode = 0;
    bool m_committed = false;
};

// The names of what an operation makes beside a target: the target's name (base), ".", r as 16
// lower-case hexadecimal digits, then kind (".vlxtmp"), the name cut short where the whole would be
// longer than nameMax; the longest name the file system of the directory open at dirFd takes; and
// the random value of a name (what names the failure, path its file).
std::string temporaryName(const std::string& base, uint64_t r, size_t nameMax, const char* kind = ".vlxtmp");
size_t directoryNameMax(int dirFd);
uint64_t temporaryNameValue(const char* what, const std::string& path);

// Ends a file operation's output: syncs it, then publishes it now, or, given out_unpublished, moves
// it there for the caller to publish (or to drop, removing it) later.
void finishTempOutput(TempOutputFile&& file, TempOutputFile* out_unpublished);

}  // namespace vorlix

#endif
