#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

namespace Tervan::Detail {

// The texts one connection still has to write, in order: the front one is being written, the others wait behind it
// (the backlog). The texts are shared between connections, so a connection that stops reading holds on to every text
// sent since: past a limit on the backlog it is better closed. A backlog of a single text is never too far behind,
// however large, so that one large message always goes through.
//
// Not synchronised: one connection's writer uses it.
class OutgoingMessageQueue {
public:
    explicit OutgoingMessageQueue(std::size_t maxBacklogBytes) : mMaxBacklogBytes(maxBacklogBytes) {}

    // Appends `text`. Returns false when the backlog now holds more than one text and comes to more than the limit;
    // the text is queued either way.
    bool Push(std::shared_ptr<const std::string> text) {
        if (!mTexts.empty()) {
            mBacklogBytes += text->size();
        }
        mTexts.push_back(std::move(text));
        return mTexts.size() <= 2 || mBacklogBytes <= mMaxBacklogBytes;
    }

    // The text being written; the queue must not be empty.
    const std::shared_ptr<const std::string>& Front() const { return mTexts.front(); }

    // Takes the written front text away; returns whether another one is waiting to be written.
    bool PopFront() {
        mTexts.pop_front();
        if (!mTexts.empty()) {
            mBacklogBytes -= mTexts.front()->size();
        }
        return !mTexts.empty();
    }

    void Clear() {
        mTexts.clear();
        mBacklogBytes = 0;
    }

    bool Empty() const { return mTexts.empty(); }
    std::size_t Size() const { return mTexts.size(); }
    std::size_t BacklogBytes() const { return mBacklogBytes; }

private:
    std::size_t mMaxBacklogBytes;
    std::deque<std::shared_ptr<const std::string>> mTexts;
    std::size_t mBacklogBytes = 0; // the bytes of every text but the front one
};

} // namespace Tervan::Detail
