// temp_output_file.h: the temporary file a file operation writes its output into. It lives next to
// the target, is moved over the target by one rename once the output is complete and synced, and
// removes itself when the operation ends without committing it.
#ifndef VORLIX_TEMP_OUTPUT_FILE_H
#define VORLIX_TEMP_OUTPUT_FILE_H

#include <string>

namespace vorlix {

class TempOutputFile {
public:
    TempOutputFile() = default;
    ~TempOutputFile();
    TempOutputFile(const TempOutputFile&) = delete;
    TempOutputFile& operator=(const TempOutputFile&) = delete;

    // Creates an empty file (mode 0644 before the umask) named target + ".<16 hex digits>.vlxtmp".
    void create(const char* target);
    // Syncs the temporary file and renames it over the target; call after every stream on it is
    // closed.
    void commit();

    const std::string& tempPath() const { return m_tempPath; }
    const std::string& targetPath() const { return m_targetPath; }

private:
    std::string m_targetPath;
    std::string m_tempPath;  // empty until create() succeeded
    bool m_committed = false;
};

}  // namespace vorlix

#endif
