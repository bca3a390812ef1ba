#include "tervan_base/diagnostics/detail/CrashBacklog.h"

#include <charconv>

namespace Tervan::Detail {

uint64_t LinesEndingIn(const char* text, size_t begin, size_t end, const std::vector<DroppedNoteAt>* notes) {
    uint64_t lines = 0;
    for (const char* at = text + begin;
         (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(text + end - at)))) != nullptr;
         ++at) {
        ++lines;
    }
    if (notes != nullptr) {
        for (const DroppedNoteAt& note : *notes) {
            if (note.mEnd > begin && note.mEnd <= end) {
                lines += note.mLines - 1;
            }
        }
    }
    return lines;
}

bool WriteDroppedNoteAtCrash(BoundedStandardOutput& output,
                             uint64_t dropped,
                             std::chrono::steady_clock::time_point deadline) {
    char note[kDroppedNoteStart.size() + 24 + kDroppedNoteEnd.size()];
    char* end = std::copy(kDroppedNoteStart.begin(), kDroppedNoteStart.end(), note);
    end = std::to_chars(end, end + 24, dropped).ptr;
    end = std::copy(kDroppedNoteEnd.begin(), kDroppedNoteEnd.end(), end);
    return output.WriteLines(std::string_view(note, static_cast<size_t>(end - note)), deadline);
}

void CrashBacklog::Write(BoundedStandardOutput& output, uint64_t dropped, bool midLine, Clock::time_point deadline) {
        const size_t size = Length(0) + Length(1);
        // The older lines, with the pace the output takes them at: that of the slowest window but the first (which
        // the room the output had may fill at once), so that an output that takes bytes in bursts is not taken for a
        // fast one. None measured: no pace, and the newest lines are the last one alone.
        const Clock::time_point olderUntil = std::max(Clock::now(), deadline - kCrashNewestLinesTime);
        size_t at = 0;
        double pace = -1; // bytes per second
        for (Clock::time_point window = Clock::now(), first = window; at < size && window < olderUntil;) {
            const size_t before = at;
            // Into the room the output shows: what a pipe keeps on its last page stays for the note and the newest
            // lines.
            at = WriteUpTo(output, at, size, std::min(olderUntil, window + kPaceWindow),
                           BoundedStandardOutput::IntoRoom::Shown);
            const Clock::time_point now = Clock::now();
            if (window != first && now > window) {
                const double windowPace =
                    static_cast<double>(at - before) / std::chrono::duration<double>(now - window).count();
                pace = pace < 0 ? windowPace : std::min(pace, windowPace);
            }
            window = now;
        }
        midLine = at > 0 ? At(at - 1) != '\n' : midLine;
        // Where a cut may go on: the first line that has not begun.
        size_t lineStart = at;
        if (at < size && midLine) {
            lineStart = LineEndFrom(at) + 1;
            at = WriteUpTo(output, at, lineStart, std::min(deadline, Clock::now() + kFinishLineTime));
            midLine = at < lineStart;
        }
        if (at == size) {
            if (dropped > 0) {
                WriteDroppedNoteAtCrash(output, dropped, deadline);
            }
            return;
        }
        const auto fits = static_cast<size_t>(
            std::max(pace, 0.0) * std::max(std::chrono::duration<double>(deadline - Clock::now()).count(), 0.0) / 2);
        // The newest lines: the last one, and those before it while they fit.
        const size_t earliest = std::max(lineStart, size - std::min(size, fits));
        size_t newest = LineStartBefore(size, lineStart);
        while (newest > earliest) {
            const size_t begin = LineStartBefore(newest, earliest);
            if (begin == earliest && begin != lineStart && At(begin - 1) != '\n') {
                break;
            }
            newest = begin;
        }
        const uint64_t cut = mParts[0].mLines + mParts[1].mLines - LinesBetween(0, at) - LinesBetween(newest, size);
        if (cut > 0) {
            if ((midLine && output.WriteUpTo("\n", deadline) == 0) ||
                !WriteDroppedNoteAtCrash(output, cut + dropped, deadline)) {
                return;
            }
            dropped = 0;
        }
        at = WriteUpTo(output, newest, size, deadline);
        if (at < size) {
            if (at > newest && At(at - 1) != '\n') {
                output.EndLineAtOnce();
            }
            return;
        }
        if (dropped > 0) {
            WriteDroppedNoteAtCrash(output, dropped, deadline);
        }
    }

} // namespace Tervan::Detail
