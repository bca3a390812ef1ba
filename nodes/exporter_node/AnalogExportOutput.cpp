/*
 * Converts the raw samples of an analog export to floats step by step and puts them in a file or
 * in a list for the result. The first Append, or Finish when no step came, runs Start, which fixes
 * the range, the first sample to keep and the buffers. Steps convert only while their transform
 * equals the first one; after a mismatch Finish converts the whole range again from the reader.
 * Both paths go through Convert, which moves mNextKept and mExported forward, so steps must arrive
 * in order and without gaps.
 */
#include "exporter_node/AnalogExportOutput.h"

#include "exporter_node/ExportFileFormat.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Tervan::Graph::Detail {

namespace {

// The comparison is exact, as any difference could change an exported value. A NaN in either field
// never compares equal, so such a transform makes Finish convert everything again.
bool SameTransform(const AnalogExportTransform& left, const AnalogExportTransform& right) {
    return left.mMultiplier == right.mMultiplier && left.mOffset == right.mOffset;
}

} // namespace

AnalogExportOutput::AnalogExportOutput(int32_t factor,
                                       std::optional<std::string> destinationPath,
                                       ExportHeldMemory::Callback memoryCallback)
    : mFactor(factor), mDestinationPath(std::move(destinationPath)), mMemory(std::move(memoryCallback)) {}

AnalogExportOutput::~AnalogExportOutput() = default;

void AnalogExportOutput::Start(const Task& task, const Reader& reader) {
    mStarted = true;
    const auto [first, end] = task.GetSampleRange();
    mRange = {first, end};
    mNextKept = first;
    if (mDestinationPath) {
        OpenFile();
    } else {
        // No more than the reader holds from the first sample on: an export reaching further fails when it gets there.
        const int64_t readable = std::min(end, reader.GetSampleInterval().mEnd) - first;
        // The count rounds up because the first sample is kept: 10 readable samples with factor 4
        // give (10 - 1) / 4 + 1 = 3, at offsets 0, 4 and 8. A negative count must not get here,
        // since the cast would turn it into a huge size.
        if (readable > 0) {
            mValues.reserve(static_cast<size_t>((readable - 1) / mFactor + 1));
        }
    }
    mBlock.resize(kBlockValues);
    // With factor 1 the reader's blocks go to the conversion directly, so no gathering buffer is
    // needed.
    if (mFactor > 1) {
        mKept.resize(kBlockValues);
    }
}

void AnalogExportOutput::OpenFile() {
    // When Finish starts over, the earlier uncommitted file goes away before its successor is
    // created.
    mFile.reset();
    try {
        mFile = std::make_unique<AtomicFileWriter>(*mDestinationPath);
    } catch (const std::system_error&) {
        // The system's reason travels nested, for the line that reports the failure.
        std::throw_with_nested(std::runtime_error("Invalid Export File"));
    }
}

void AnalogExportOutput::Append(const Task& task,
                                const Reader& reader,
                                SampleInterval samples,
                                const Transform& transform) {
    if (!mStarted) {
        Start(task, reader);
        mConvertedWith = transform;
    }
    // One skipped step leaves a gap in the values, so mStale stays set even if the first transform
    // comes back later.
    if (!mStale && transform && mConvertedWith && SameTransform(*transform, *mConvertedWith)) {
        Convert(reader, samples, *transform);
    } else {
        mStale = true;
    }
    UpdateMemory();
}

void AnalogExportOutput::Convert(const Reader& reader, SampleInterval samples, const AnalogExportTransform& transform) {
    // Splits its input into parts that fit mBlock, since a block from the reader may be longer.
    // Start must have sized mBlock, because the loop advances by that size.
    const auto put = [&](std::span<const int16_t> kept) {
        for (size_t done = 0; done < kept.size(); done += mBlock.size()) {
            const auto part = kept.subspan(done, std::min(mBlock.size(), kept.size() - done));
            const std::span<float> values(mBlock.data(), part.size());
            transform.Convert(part, values);
            if (mFile) {
                WriteRawValues(*mFile, values);
            } else {
                mValues.insert(mValues.end(), values.begin(), values.end());
            }
        }
        mExported += static_cast<int64_t>(kept.size());
    };
    int64_t position = samples.mBegin;
    reader.VisitSamples(samples, [&](std::span<const int16_t> block) {
        const auto count = static_cast<int64_t>(block.size());
        if (mFactor == 1) {
            put(block);
        } else {
            // The kept samples of the block, gathered a block of values at a time.
            int64_t index = mNextKept - position;
            // The index is relative to this block and may lie past its end, in which case nothing
            // is kept and the phase carries over. With factor 4, mNextKept 8 and a block of 5
            // samples at position 6, index 2 is kept, index becomes 6 and mNextKept becomes 12.
            while (index < count) {
                size_t gathered = 0;
                for (; index < count && gathered < mKept.size(); index += mFactor) {
                    mKept[gathered++] = block[static_cast<size_t>(index)];
                }
                put(std::span<const int16_t>(mKept.data(), gathered));
            }
            mNextKept = position + index;
        }
        position += count;
    });
}

std::shared_ptr<ExportResultData> AnalogExportOutput::Finish(const Task& task,
                                                             const Reader& reader,
                                                             const Transform& transform) {
    if (!transform) {
        throw std::runtime_error(
            "ExporterNodeInternals::OnExportTaskData: required export sample transform is not assigned");
    }
    if (!mStarted) {
        Start(task, reader);
    }
    // An export without steps also takes this branch, because mConvertedWith is still unset; its
    // whole range is converted here.
    if (mStale || !mConvertedWith || !SameTransform(*transform, *mConvertedWith)) {
        // The values so far are not those of the transform in force: all of them again, from the reader.
        if (mFile) {
            // A fresh file is needed because values written to the old one would otherwise precede
            // the new ones.
            OpenFile();
        }
        mValues.clear();
        mExported = 0;
        mNextKept = mRange.mBegin;
        Convert(reader, mRange, *transform);
    }
    auto result = std::make_shared<ExportResultData>();
    result->mId = task.GetId();
    result->mStatus = ExportResultData::Status::Complete;
    result->mSamplingConfiguration = task.GetSamplingConfiguration();
    result->mNumberOfSamples = mExported;
    AnalogExportData data;
    if (mFile) {
        // A failed commit throws here, before any result is returned.
        mFile->Commit();
        mFile.reset();
        data.mAnalogSamples.emplace();
    } else {
        data.mAnalogSamples = std::move(mValues);
    }
    mValues = {};
    mBlock = {};
    mKept = {};
    result->mData = std::move(data);
    UpdateMemory();
    return result;
}

void AnalogExportOutput::Discard() noexcept {
    mFile.reset();
    mValues = {};
    mBlock = {};
    mKept = {};
    UpdateMemory();
}

// Counts capacity rather than size, because the allocation is what is held. Call it after each
// change to the buffers or the file.
void AnalogExportOutput::UpdateMemory() {
    mMemory.Set(mValues.capacity() * sizeof(float) + mBlock.capacity() * sizeof(float) +
                mKept.capacity() * sizeof(int16_t) + (mFile ? AtomicFileWriter::kBufferBytes : 0));
}

} // namespace Tervan::Graph::Detail
