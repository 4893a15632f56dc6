// temp_dir.h: a fresh directory per test, removed with its content afterwards, and small file
// helpers.
#ifndef VORLIX_TEST_TEMP_DIR_H
#define VORLIX_TEST_TEMP_DIR_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The constructor has mkdtemp make a uniquely named directory and keeps its path, from which
// file() builds names and the destructor starts a recursive delete. If mkdtemp fails, the path
// stays empty and the delete returns at once. The free functions read and write whole files in
// binary mode, so bytes pass unchanged.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/vorlix_test_XXXXXX";
        if (mkdtemp(name)) m_path = name;
    }
    ~TempDir() { _removeTree(m_path); }
    // A copy would hold the same path, and the first destructor to run would delete the tree under
    // the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    // Names in the directory, sorted.
    std::vector<std::string> list() const { return _list(m_path); }
    static std::vector<std::string> listOf(const std::string& dir) { return _list(dir); }

private:
    static std::vector<std::string> _list(const std::string& dir) {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (const dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                // Following ".." would lead _removeTree out of the directory.
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static void _removeTree(const std::string& path) {
        if (path.empty()) return;
        struct stat st;
        // lstat does not follow links, so a symlink to a directory is unlinked and its target
        // stays untouched.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            for (const std::string& n : _list(path)) _removeTree(path + "/" + n);
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
    std::string m_path;
};

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// A dangling symlink counts as existing.
inline bool pathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

#endif
