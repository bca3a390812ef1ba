#pragma once

#include "tervan_base/diagnostics/DiagnosticLineWriter.h"

#include <chrono>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

// Captures what std::cout (or another standard stream, such as std::cerr) receives while it lives, from any thread:
// the buffer is guarded by a lock. For systems that print from their own threads (server threads, task pools,
// throttlers). The diagnostic lines are queued and written by the diagnostic writer's thread: reading drains them
// first, so every line queued before the read is there, in order.
class LockedStdoutCapture : public std::streambuf {
public:
    explicit LockedStdoutCapture(std::ostream& stream = std::cout) : mStream(stream) {
        // Lines queued before belong to the previous output.
        Tervan::DiagnosticLineWriter::Drain();
        mPrevious = mStream.rdbuf(this);
    }
    ~LockedStdoutCapture() override {
        Tervan::DiagnosticLineWriter::Drain();
        mStream.rdbuf(mPrevious);
    }
    LockedStdoutCapture(const LockedStdoutCapture&) = delete;
    LockedStdoutCapture& operator=(const LockedStdoutCapture&) = delete;

    std::string Text() const {
        Tervan::DiagnosticLineWriter::Drain();
        std::lock_guard lock(mMutex);
        return mText;
    }

    // The whole lines that begin with `prefix`, in order.
    std::vector<std::string> LinesStartingWith(const std::string& prefix) const {
        std::vector<std::string> lines;
        const std::string text = Text();
        size_t begin = 0;
        while (begin < text.size()) {
            const size_t end = text.find('\n', begin);
            if (end == std::string::npos) {
                break;
            }
            const std::string line = text.substr(begin, end - begin);
            if (line.rfind(prefix, 0) == 0) {
                lines.push_back(line);
            }
            begin = end + 1;
        }
        return lines;
    }

    // As LinesStartingWith, once at least `count` such lines arrived or `timeout` passed. For lines that other threads
    // write while the test waits, and that no Drain before the read waits for.
    std::vector<std::string> WaitForLinesStartingWith(const std::string& prefix, size_t count,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto lines = LinesStartingWith(prefix);
            if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) {
                return lines;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // How often `part` was captured, anywhere in the text (counted without overlaps). For lines that may follow
    // output without a line feed.
    size_t Occurrences(const std::string& part) const {
        const std::string text = Text();
        size_t count = 0;
        for (size_t at = text.find(part); !part.empty() && at != std::string::npos;
             at = text.find(part, at + part.size())) {
            ++count;
        }
        return count;
    }

    // Forgets what was captured so far, the lines queued before the call included.
    void Clear() {
        Tervan::DiagnosticLineWriter::Drain();
        std::lock_guard lock(mMutex);
        mText.clear();
    }

protected:
    int_type overflow(int_type character) override {
        if (character != traits_type::eof()) {
            std::lock_guard lock(mMutex);
            mText.push_back(static_cast<char>(character));
        }
        return traits_type::not_eof(character);
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::lock_guard lock(mMutex);
        mText.append(text, static_cast<size_t>(count));
        return count;
    }

private:
    mutable std::mutex mMutex; // guards mText; a leaf lock
    std::string mText;
    std::ostream& mStream;
    std::streambuf* mPrevious = nullptr;
};

} // namespace TestSupport
