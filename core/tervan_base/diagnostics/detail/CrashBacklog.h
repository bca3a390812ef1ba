#pragma once

#include "tervan_base/diagnostics/detail/StandardOutput.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// What a crash writes of the diagnostic lines still queued: the older ones in order, then, behind an output too slow
// for them all, a note of those it cuts and the newest ones, which tell what led to the crash, the last one always
// among them.
namespace Tervan::Detail {

// The note of dropped lines: the start, the count in decimal, the end.
inline constexpr std::string_view kDroppedNoteStart = "diagnostic output fell behind: ";
inline constexpr std::string_view kDroppedNoteEnd = " lines dropped\n";

// At the end of the process and at a crash, once the queue is cut: how long the output is given to take the rest of a
// line it has taken part of (a terminal takes what it has room for), so that the line reaches it whole. A line it does
// not take in that time is ended there by a line end, before the note that counts it. At the end, the first part of
// the time kept for the end's last lines.
inline constexpr std::chrono::milliseconds kFinishLineTime{200};

// The last part of a crash's bound, kept for the newest lines: what explains the crash. The older lines are written in
// order before it; what of them is not out by then is cut and counted by a note, and the newest lines follow the note
// (see CrashBacklog::Write).
inline constexpr std::chrono::seconds kCrashNewestLinesTime{1};

// A note of dropped lines in a queued text: where its line ends (the offset after its line end), and how many lines it
// counts.
struct DroppedNoteAt {
    size_t mEnd;
    uint64_t mLines;
};

// The lines of `text` whose line ends lie from `begin` to `end`, a note of dropped lines among `notes` (positions in
// `text`), if given, counting as the lines it counts. Without allocating.
uint64_t LinesEndingIn(const char* text, size_t begin, size_t end, const std::vector<DroppedNoteAt>* notes);

// The note of dropped lines, written at a crash without allocating; whether it was all written.
bool WriteDroppedNoteAtCrash(BoundedStandardOutput& output,
                             uint64_t dropped,
                             std::chrono::steady_clock::time_point deadline);

// What a crash finds queued, whole lines: the rest of the writer thread's batch, then the queue, each a part of a
// queued text with its notes of dropped lines, read as one text. Written without allocating, and with work that grows
// with what the output takes, not with the backlog: the lines in each part are known beforehand.
class CrashBacklog {
public:
    using Clock = std::chrono::steady_clock;

    struct Part {
        const char* mText = nullptr;
        size_t mBegin = 0; // what is left to write of mText: from mBegin to mEnd
        size_t mEnd = 0;
        const std::vector<DroppedNoteAt>* mNotes = nullptr;
        uint64_t mLines = 0; // the lines whose line ends lie from mBegin to mEnd, a note counting as those it counts
    };

    CrashBacklog(const Part& first, const Part& second) : mParts{first, second} {}

    // Writes the backlog by `deadline`, followed by a note of `dropped` lines dropped after it, if any. The older lines
    // go in order, into the room the output shows, until kCrashNewestLinesTime before the deadline; if they are not
    // all out by then, a line the output has taken part of is given kFinishLineTime to be finished (and otherwise
    // ended), then come a note that counts the lines cut, with the dropped ones, and the newest lines: the last one,
    // and those before it that the output takes in half the rest of the time at the pace it took the older ones at
    // since it first had no room. Those before the last go into the room the output shows; what the output has not
    // taken of them by the deadline (it slowed down) is cut, ended and counted by a second note, and the last line
    // follows. So the notes and the last line, written last, find the room a pipe keeps on its last page, or a
    // terminal beyond the room it shows, however slowly the output then takes bytes. `midLine`: the output has taken
    // part of the first line already.
    void Write(BoundedStandardOutput& output, uint64_t dropped, bool midLine, Clock::time_point deadline);

private:
    // Positions count from the start of the backlog: part 0, then part 1.
    size_t Length(size_t part) const { return mParts[part].mEnd - mParts[part].mBegin; }
    size_t PartStart(size_t part) const { return part == 0 ? 0 : Length(0); }
    // The text of `part` from the position `at` within it on.
    const char* TextAt(size_t part, size_t at) const {
        return mParts[part].mText + mParts[part].mBegin + (at - PartStart(part));
    }
    char At(size_t at) const { return at < Length(0) ? *TextAt(0, at) : *TextAt(1, at); }

    // The position after the first line end at or after `from`; the end of the backlog when there is none (a queue
    // read without its lock may end in a text still being added).
    size_t LineEndFrom(size_t from) const {
        for (size_t part = 0; part < 2; ++part) {
            const size_t begin = std::max(from, PartStart(part));
            const size_t end = PartStart(part) + Length(part);
            if (begin < end) {
                if (const void* found = std::memchr(TextAt(part, begin), '\n', end - begin)) {
                    return begin + static_cast<size_t>(static_cast<const char*>(found) - TextAt(part, begin));
                }
            }
        }
        return Length(0) + Length(1) - 1;
    }

    // The start of the line that ends just before `end`: after the line end before it, but no earlier than `floor`.
    size_t LineStartBefore(size_t end, size_t floor) const {
        for (size_t part = 2; part-- > 0;) {
            const size_t begin = std::max(floor, PartStart(part));
            const size_t stop = std::min(end - 1, PartStart(part) + Length(part));
            if (end > floor + 1 && begin < stop) {
                if (const void* found = memrchr(TextAt(part, begin), '\n', stop - begin)) {
                    return begin + static_cast<size_t>(static_cast<const char*>(found) - TextAt(part, begin)) + 1;
                }
            }
        }
        return floor;
    }

    // Writes the backlog from `from` to `to` by `by`, into the room `room` says; where it got to.
    size_t WriteUpTo(BoundedStandardOutput& output,
                     size_t from,
                     size_t to,
                     Clock::time_point by,
                     BoundedStandardOutput::IntoRoom room = BoundedStandardOutput::IntoRoom::Any) const {
        for (size_t part = 0; part < 2 && from < to; ++part) {
            const size_t end = std::min(to, PartStart(part) + Length(part));
            if (from < end) {
                from += output.WriteUpTo(std::string_view(TextAt(part, from), end - from), by, room);
                if (from < end) {
                    break;
                }
            }
        }
        return from;
    }

    // The lines whose line ends lie from `from` to `to`.
    uint64_t LinesBetween(size_t from, size_t to) const {
        uint64_t lines = 0;
        for (size_t part = 0; part < 2; ++part) {
            const size_t begin = std::max(from, PartStart(part));
            const size_t end = std::min(to, PartStart(part) + Length(part));
            if (begin < end) {
                const size_t textBegin = mParts[part].mBegin + (begin - PartStart(part));
                lines += LinesEndingIn(mParts[part].mText, textBegin, textBegin + (end - begin), mParts[part].mNotes);
            }
        }
        return lines;
    }

    Part mParts[2];
};

} // namespace Tervan::Detail
