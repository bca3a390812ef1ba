/*
 * Follows a node's input through the streams of captures: Open sets where a stream begins, Samples
 * advances it or counts what is dropped, and End closes it. Dropped samples gather in one counter
 * until the next record, an end or the destructor charges them, so records and samples must be
 * handed over in the order they arrive.
 */
#include "stores/StreamInput.h"

#include "sample_data/CaptureStream.h"
#include "tervan_base/diagnostics/Assert.h"

#include <utility>

namespace Tervan::Graph {

StreamInput::StreamInput(std::string name) : mName(std::move(name)) {}

StreamInput::~StreamInput() {
    if (mDropped > 0) {
        try {
            // Number 0 writes the line without a capture. An exception leaving a destructor would
            // end the program, hence the catch.
            Charge(0, nullptr);
        } catch (...) {
            // Only the line is lost.
        }
    }
}

bool StreamInput::Open(const SamplingConfigurationData& record) {
    const int64_t first = record.mResumeSample + record.mDelaySamples;
    // A stream opened at sample 0 that has taken 1000 goes on with a record for sample 1000; one
    // for 1200 opens anew.
    if (mOpen && NamesCapture(record.mCapture) && SameCapture(mCapture, record.mCapture) &&
        record.mSamplingConfiguration.mSampleRate == mRate && first == mFirst + mTaken) {
        return false;
    }
    ChargeAhead(record);
    mOpen = true;
    mCapture = record.mCapture;
    mCaptureNumber = record.mCaptureNumber;
    // If the capture is gone too, the number stays 0, and End then closes the stream at whichever
    // end comes.
    if (mCaptureNumber == 0) {
        if (const auto capture = record.mCapture.lock()) {
            mCaptureNumber = capture->Number();
        }
    }
    mRate = record.mSamplingConfiguration.mSampleRate;
    mFirst = first;
    mTaken = 0;
    return true;
}

void StreamInput::PassBy(const SamplingConfigurationData& record) {
    ChargeAhead(record);
}

void StreamInput::ChargeAhead(const SamplingConfigurationData& record) {
    if (mDropped > 0) {
        // Samples dropped ahead of the capture's middle belong to it; ahead of its start, to the capture before.
        if (record.mResumeSample > 0 && NamesCapture(record.mCapture)) {
            Charge(record.mCaptureNumber, record.mCapture.lock());
        } else {
            Charge(record.mPreviousCaptureNumber, record.mPreviousCapture.lock());
        }
    }
}

void StreamInput::EndPassing(const CaptureEndData& end) {
    if (mDropped > 0) {
        Charge(end.mCaptureNumber, end.mCapture);
    }
}

void StreamInput::End(const CaptureEndData& end) {
    EndPassing(end);
    // With capture 5 open, the end of 4 returns here, while that of 5 or 6 closes the stream.
    if (mOpen && end.mCaptureNumber != 0 && mCaptureNumber != 0 && end.mCaptureNumber < mCaptureNumber) {
        return;
    }
    mOpen = false;
}

bool StreamInput::Samples(int64_t count, bool dropOutside) {
    if (mOpen || !dropOutside) {
        mTaken += count;
        return true;
    }
    mDropped += count;
    return false;
}

void StreamInput::Charge(uint64_t number, std::shared_ptr<CaptureCutoff> capture) {
    // Zeroed before the line is built, so the same samples are not charged twice, even if writing
    // it throws.
    const int64_t dropped = std::exchange(mDropped, 0);
    const std::string samples = std::to_string(dropped) + (dropped == 1 ? " sample" : " samples");
    if (number == 0) {
        TERVAN_LOG(mName + " drops " + samples +
                   " that reached it outside any stream, without their sampling configuration: they have no place on "
                   "a store's time line");
        return;
    }
    TERVAN_LOG(mName + " drops " + samples + " of capture " + std::to_string(number) +
               " that reached it outside the capture's stream, without its sampling configuration: they have no "
               "place on a store's time line; the capture is not stored whole");
    // Null when the capture is already gone; the line above still names its number.
    if (capture != nullptr) {
        capture->MarkNotWhole();
    }
}

} // namespace Tervan::Graph
