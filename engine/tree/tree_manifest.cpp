// tree_manifest.cpp: the order and depth of paths.
#include "tree_manifest.h"

#include <algorithm>

// Orders paths so that a directory directly precedes its contents, and counts their components.
int treePathCompare(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        // Shifting other bytes up by one reserves 0 for '/': "a/b" sorts before "a-b" (0 against
        // 46).
        const unsigned char x = a[i] == '/' ? 0 : (unsigned char)a[i] + 1;
        const unsigned char y = b[i] == '/' ? 0 : (unsigned char)b[i] + 1;
        return (int)x - (int)y;
    }
    // A prefix sorts first: "a" before "a/b".
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

size_t treePathDepth(std::string_view path) { return (size_t)std::count(path.begin(), path.end(), '/') + 1; }
