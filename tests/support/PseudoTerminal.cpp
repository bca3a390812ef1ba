/*
 * Opens a pseudo-terminal pair and keeps both descriptors until destruction, with the terminal's
 * name so that it can be opened again. The fill writes through such a second opening, and its
 * bytes come out at the reader.
 */
#include "support/PseudoTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace TestSupport {

PseudoTerminal::PseudoTerminal() {
    mReader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (mReader < 0 || grantpt(mReader) != 0 || unlockpt(mReader) != 0 || ptsname_r(mReader, name, sizeof name) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    mName = name;
    mTerminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (mTerminal < 0 || tcgetattr(mTerminal, &settings) != 0) {
        throw std::runtime_error("the pseudo-terminal does not open");
    }
    // The settings belong to the terminal, not the descriptor, so they hold for later openings
    // too; otherwise "\n" could arrive as "\r\n".
    cfmakeraw(&settings);
    tcsetattr(mTerminal, TCSANOW, &settings);
}

PseudoTerminal::~PseudoTerminal() {
    CloseTerminal();
    close(mReader);
}

void PseudoTerminal::CloseTerminal() {
    // The destructor calls this again, and the -1 keeps it from closing a reused number.
    if (mTerminal >= 0) {
        close(mTerminal);
        mTerminal = -1;
    }
}

size_t PseudoTerminal::FillThenReadOnce() {
    // A description of the terminal of its own, so that the child's stays blocking.
    const int filler = open(mName.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0) {
        throw std::runtime_error("the pseudo-terminal does not open");
    }
    const std::vector<char> block(4096, '.');
    // Partial writes go on; a full terminal fails the write instead of blocking it.
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
    pollfd reader{mReader, POLLIN, 0};
    poll(&reader, 1, 10'000);
    char buffer[4095];
    const ssize_t count = read(mReader, buffer, sizeof buffer);
    return count > 0 ? static_cast<size_t>(count) : 0;
}

} // namespace TestSupport
