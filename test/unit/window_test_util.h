// window_test_util.h: windows and covers as comparable, printable records for the window tests.
#ifndef VORLIX_WINDOW_TEST_UTIL_H
#define VORLIX_WINDOW_TEST_UTIL_H

#include <ostream>

#include "diff/private_diff/window_diff/window_matcher.h"

// Compares windows and covers field by field and streams those same fields as text, so two unequal
// values also print differently under default formatting.
inline bool operator==(const kavren_TWindow& a, const kavren_TWindow& b) {
    return a.oldPos == b.oldPos && a.newPos == b.newPos && a.oldLength == b.oldLength && a.newLength == b.newLength;
}
// The number after each plus is a length, not an end position: {old 5+3, new 8+4}.
inline std::ostream& operator<<(std::ostream& os, const kavren_TWindow& w) {
    return os << "{old " << w.oldPos << "+" << w.oldLength << ", new " << w.newPos << "+" << w.newLength << "}";
}
inline bool operator==(const kavren_TCover& a, const kavren_TCover& b) {
    return a.oldPos == b.oldPos && a.newPos == b.newPos && a.length == b.length;
}
// A cover has one length for both sides, printed last: {old 5, new 8, 3}.
inline std::ostream& operator<<(std::ostream& os, const kavren_TCover& c) {
    return os << "{old " << c.oldPos << ", new " << c.newPos << ", " << c.length << "}";
}

#endif
