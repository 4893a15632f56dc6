// thrown_message.h: the message of the std::runtime_error a call throws, for tests of error texts.
#ifndef VORLIX_TEST_THROWN_MESSAGE_H
#define VORLIX_TEST_THROWN_MESSAGE_H

#include <stdexcept>
#include <string>

// The message call() throws, or "" when it returns.
template <class F>
std::string thrownMessage(F&& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

#endif
