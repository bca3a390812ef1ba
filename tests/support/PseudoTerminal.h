#pragma once

#include <cstddef>
#include <string>

namespace TestSupport {

// A pseudo-terminal in raw mode, so that bytes pass unchanged: its terminal end is a child's standard output, and this
// process is the reader at the other end.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // The terminal end, blocking, for a child's standard output.
    int Terminal() const { return mTerminal; }
    // Fills the terminal until it takes no more, then reads once from the other end, as a reader that has stopped:
    // a little room is left. Returns the bytes read.
    size_t FillThenReadOnce();

private:
    int mReader = -1;
    int mTerminal = -1;
    std::string mName;
};

} // namespace TestSupport
