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
    // Closes this process's terminal end, once a child has its own: reads of the other end then come to an end (EIO)
    // once the child's is closed too.
    void CloseTerminal();
    // The other end, blocking, which reads what the terminal end is given.
    int Reader() const { return mReader; }
    // Fills the terminal until it takes no more, then reads once from the other end, as a reader that has stopped:
    // a little room is left. Returns the bytes read.
    size_t FillThenReadOnce();

private:
    int mReader = -1;
    int mTerminal = -1;
    std::string mName;
};

} // namespace TestSupport
