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

namespace {

// Ends the line the output has taken part of, when `midLine`, then writes the note of `dropped` lines; whether both
// were written.
bool EndLineAndWriteNote(BoundedStandardOutput& output,
                         bool midLine,
                         uint64_t dropped,
                         std::chrono::steady_clock::time_point deadline) {
    return (!midLine || output.WriteUpTo("\n", deadline) == 1) && WriteDroppedNoteAtCrash(output, dropped, deadline);
}

} // namespace

void CrashBacklog::Write(BoundedStandardOutput& output, uint64_t dropped, bool midLine, Clock::time_point deadline) {
    using IntoRoom = BoundedStandardOutput::IntoRoom;
    const size_t size = Length(0) + Length(1);
    // The older lines, in order, into the room the output shows: what a pipe or a terminal keeps beyond it stays for
    // the notes and the last line. Their pace: what the output took of them once it had taken what it had room for at
    // once, over the time since, a window long beside the page at a time a slowly read pipe frees.
    const Clock::time_point olderUntil = deadline - kCrashNewestLinesTime;
    size_t at = 0;
    double pace = 0; // bytes per second
    if (Clock::now() < olderUntil) {
        // What it takes at once: a write at a time, while it shows room.
        for (size_t before = SIZE_MAX; at < size && at != before && Clock::now() < olderUntil;) {
            before = at;
            at = WriteUpTo(output, at, size, Clock::time_point(), IntoRoom::Shown);
        }
        const size_t paceFrom = at;
        const Clock::time_point paceSince = Clock::now();
        at = WriteUpTo(output, at, size, olderUntil, IntoRoom::Shown);
        const double took = std::chrono::duration<double>(Clock::now() - paceSince).count();
        pace = took > 0 ? static_cast<double>(at - paceFrom) / took : 0;
    }
    midLine = at > 0 ? At(at - 1) != '\n' : midLine;
    // Where a cut may go on: the first line that has not begun. The rest of a line the output has taken part of goes
    // into the room it shows as well, that of a long line too.
    size_t lineStart = at;
    if (at < size && midLine) {
        lineStart = LineEndFrom(at) + 1;
        at = WriteUpTo(output, at, lineStart, std::min(deadline, Clock::now() + kFinishLineTime), IntoRoom::Shown);
        midLine = at < lineStart;
    }
    if (at == size) {
        if (dropped > 0) {
            WriteDroppedNoteAtCrash(output, dropped, deadline);
        }
        return;
    }
    const double left = std::max(std::chrono::duration<double>(deadline - Clock::now()).count(), 0.0);
    const auto fits = static_cast<size_t>(pace * left / 2);
    // The newest lines: the last one, and those before it that fit.
    const size_t last = LineStartBefore(size, lineStart);
    const size_t earliest = std::max(lineStart, size - std::min(size, fits));
    size_t newest = last;
    while (newest > earliest) {
        const size_t begin = LineStartBefore(newest, earliest);
        if (begin == earliest && begin != lineStart && At(begin - 1) != '\n') {
            break;
        }
        newest = begin;
    }
    const uint64_t cut = mParts[0].mLines + mParts[1].mLines - LinesBetween(0, at) - LinesBetween(newest, size);
    if (cut > 0) {
        if (!EndLineAndWriteNote(output, midLine, cut + dropped, deadline)) {
            return;
        }
        dropped = 0;
    }
    // The newest lines but the last, into the room the output shows: the room it keeps beyond that is for the last line
    // and, before it, a note of those the output did not take, if it slowed down.
    at = WriteUpTo(output, newest, last, deadline, IntoRoom::Shown);
    if (at < last) {
        if (!EndLineAndWriteNote(output, at > newest && At(at - 1) != '\n', LinesBetween(at, last) + dropped,
                                 deadline)) {
            return;
        }
        dropped = 0;
    }
    at = WriteUpTo(output, last, size, deadline);
    if (at < size) {
        // Cut short: ended, and counted, if the output takes that at once.
        if (at > last && At(at - 1) != '\n') {
            EndLineAndWriteNote(output, true, LinesBetween(at, size) + dropped, Clock::time_point());
        }
        return;
    }
    if (dropped > 0) {
        WriteDroppedNoteAtCrash(output, dropped, deadline);
    }
}

} // namespace Tervan::Detail
