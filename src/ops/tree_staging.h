// tree_staging.h: where a tree patch builds the new tree, and how it puts it in place. The staging
// directory lies beside the target, in the same directory and so on the same file system, named as
// the temporary files of the file operations are: the target's name + ".<16 hex digits>.vlxtmp". It
// is made with mode 0700 and locked (flock) for as long as the call works in it. Publishing moves it
// to the target's name by one rename when the target does not exist, or exchanges the two with
// renameat2(RENAME_EXCHANGE) when it does; where the file system cannot exchange, the target is
// renamed aside (".<16 hex digits>.vlxold") first and the staged tree renamed in its place. The old
// tree is then removed. A staging directory that is not published is removed.
//
// A call killed on the way leaves its staging directory unlocked: the next call on the same target
// removes every staging directory of that target whose lock it can take (and that its user owns),
// and puts back an old tree left aside when the target is missing.
#ifndef VORLIX_TREE_STAGING_H
#define VORLIX_TREE_STAGING_H

#include <string>

#include "tree_paths.h"

namespace vorlix {

class TTreeStaging {
public:
    TTreeStaging() = default;
    ~TTreeStaging();
    TTreeStaging(TTreeStaging&& other) noexcept = default;
    TTreeStaging& operator=(TTreeStaging&& other) noexcept;
    TTreeStaging(const TTreeStaging&) = delete;
    TTreeStaging& operator=(const TTreeStaging&) = delete;

    // Checks the target (it must be absent or a directory), cleans up after killed calls on it, and
    // creates the locked staging directory.
    void create(const char* target);
    bool isCreated() const { return m_rootFd.isOpen(); }
    int rootFd() const { return m_rootFd.get(); }
    const std::string& path() const { return m_path; }

    // Moves the staged tree to the target, syncs the directory and removes the old tree; after a
    // failure the target is as it was. Without canExchange, an existing target is replaced as on a
    // file system that cannot exchange (renamed aside first).
    void publish(bool canExchange = true);

private:
    void cleanUpLeftovers();
    void replaceTarget(bool canExchange);
    void renameAside();
    void discard();

    std::string m_target;
    std::string m_baseName;
    std::string m_dirPath;
    std::string m_namePrefix;  // what the names of the target's staging directories begin with
    size_t m_nameMax = 0;      // the longest name the target's directory takes
    std::string m_name;        // of the staging directory in the target's directory
    std::string m_path;
    TFd m_dirFd;
    TFd m_rootFd;  // the staging directory, locked
    bool m_isPublished = false;
};

}  // namespace vorlix

#endif
