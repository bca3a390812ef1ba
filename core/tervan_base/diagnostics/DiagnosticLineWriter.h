#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace Tervan {

// The one way the process's diagnostic lines reach standard output (std::cout). A thread that writes a line never
// waits for the output: the line goes to a bounded queue, and one writer thread of the process writes the queued lines
// in the order they were queued and flushes after each batch. So a host that stops reading the output stalls only the
// writer thread. When the queue is full a line is dropped, and the next line written is preceded by the line
// "diagnostic output fell behind: N lines dropped".
//
// Queuing a line is cheap: it wakes the writer thread only when that sleeps. After each batch the writer thread waits a
// moment (kBatchPause) for the lines that follow and writes them together, so a line may reach the output that much
// later; a line after a quiet spell is written at once.
//
// Lines still queued are written when the process exits normally. A forked child writes its lines itself, at once:
// the writer thread stays behind in the parent.
class DiagnosticLineWriter {
public:
    static constexpr size_t kMaxQueuedLines = 4096;
    static constexpr size_t kMaxQueuedBytes = size_t{1} << 20;
    static constexpr std::chrono::milliseconds kBatchPause{10};

    DiagnosticLineWriter() = delete;

    // Queues one line, given without its line end. Control characters and malformed UTF-8 in it are escaped (see
    // DiagnosticText::Escaped), so one call always gives one line.
    static void WriteLine(std::string_view line);
    // Queues the system's own text of whole lines, each ending with a line end, to be written as it is and together.
    static void WriteLines(std::string_view text);

    // Waits until every line queued before the call is written and flushed, with the note of lines dropped before
    // then, if any. For tests that read what was written, and for the end of the process. Must not be called by code
    // that runs while the output is being written (a stream buffer's own code).
    static void Drain();
    // As Drain, giving up after `timeout`; returns whether everything was written.
    static bool Drain(std::chrono::milliseconds timeout);
};

} // namespace Tervan
