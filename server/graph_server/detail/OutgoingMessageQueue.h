#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

namespace Tervan::Detail {

// The texts one connection still has to write, in order. A text is counted from the moment a sender hands it towards
// the server thread (Reserve) until it is written or thrown away, so the count covers the texts still on their way to
// the server thread as well as those queued here: the front one is being written, every other one is the backlog.
// The texts are shared between connections, so a connection that stops reading holds on to every text sent since:
// past a limit on the backlog it is better closed. A backlog of a single text is never too far behind, however large,
// so that one large message always goes through.
//
// Reserve, Release and MarkOverflowed may be called from any thread; the queue itself (Push, Front, PopFront, Clear,
// NoneOnTheirWay) belongs to the connection's server thread.
class OutgoingMessageQueue {
public:
    explicit OutgoingMessageQueue(std::size_t maxBacklogBytes) : mMaxBacklogBytes(maxBacklogBytes) {}

    // Counts a text of `bytes` that is about to be handed to the server thread. Returns false, and counts nothing,
    // when the backlog would then hold more than one text and come to more than the limit, or once the connection was
    // marked as overflowed: the text must not be handed over, and the connection is to be closed.
    bool Reserve(std::size_t bytes) {
        if (mOverflowed.load()) {
            return false;
        }
        const std::size_t count = mCount.fetch_add(1) + 1;
        const std::size_t total = mBytes.fetch_add(bytes) + bytes;
        // Read apart from the two counts, so the figures may be a moment apart: the limit is kept within a few texts.
        const std::size_t front = mFrontBytes.load();
        const std::size_t backlogCount = front > 0 ? count - 1 : count;
        const std::size_t backlogBytes = total > front ? total - front : 0;
        if (backlogCount <= 1 || backlogBytes <= mMaxBacklogBytes) {
            return true;
        }
        Release(bytes);
        return false;
    }

    // Stops counting a reserved text that will not be pushed.
    void Release(std::size_t bytes) {
        mBytes.fetch_sub(bytes);
        mCount.fetch_sub(1);
    }

    // Marks the connection as too far behind; true for the first caller only, who has it closed.
    bool MarkOverflowed() { return !mOverflowed.exchange(true); }

    // Appends a reserved text.
    void Push(std::shared_ptr<const std::string> text) {
        mTexts.push_back(std::move(text));
        if (mTexts.size() == 1) {
            mFrontBytes.store(mTexts.front()->size());
        }
    }

    // The text being written; the queue must not be empty.
    const std::shared_ptr<const std::string>& Front() const { return mTexts.front(); }

    // Takes the written front text away; returns whether another one is waiting to be written.
    bool PopFront() {
        Release(mTexts.front()->size());
        mTexts.pop_front();
        mFrontBytes.store(mTexts.empty() ? 0 : mTexts.front()->size());
        return !mTexts.empty();
    }

    // Throws the queued texts away.
    void Clear() {
        for (const auto& text : mTexts) {
            Release(text->size());
        }
        mTexts.clear();
        mFrontBytes.store(0);
    }

    // Whether every counted text is queued here, none of them still on its way to the server thread.
    bool NoneOnTheirWay() const { return mCount.load() == mTexts.size(); }
    bool Empty() const { return mTexts.empty(); }
    std::size_t Size() const { return mTexts.size(); }
    // The bytes of the texts counted but not being written: on their way, or queued behind the front one.
    std::size_t BacklogBytes() const { return mBytes.load() - mFrontBytes.load(); }

private:
    const std::size_t mMaxBacklogBytes;
    std::deque<std::shared_ptr<const std::string>> mTexts;
    std::atomic<std::size_t> mCount{0};      // texts counted: on their way or queued, the front one included
    std::atomic<std::size_t> mBytes{0};      // their bytes
    std::atomic<std::size_t> mFrontBytes{0}; // the bytes of the text being written; 0 when none is
    std::atomic<bool> mOverflowed{false};
};

} // namespace Tervan::Detail
