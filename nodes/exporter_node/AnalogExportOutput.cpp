#include "exporter_node/AnalogExportOutput.h"

#include "exporter_node/ExportFileFormat.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Tervan::Graph::Detail {

AnalogExportOutput::AnalogExportOutput(int32_t factor,
                                       std::optional<std::string> destinationPath,
                                       ExportHeldMemory::Callback memoryCallback)
    : mFactor(factor), mDestinationPath(std::move(destinationPath)), mMemory(std::move(memoryCallback)) {}

AnalogExportOutput::~AnalogExportOutput() = default;

void AnalogExportOutput::Start(const Task& task, const Reader& reader) {
    mStarted = true;
    const auto [first, end] = task.GetSampleRange();
    mNextKept = first;
    // No more than the reader holds from the first sample on: an export reaching further fails when it gets there.
    const int64_t readable = std::min(end, reader.GetSampleInterval().mEnd) - first;
    if (readable > 0) {
        mSamples.reserve(static_cast<size_t>((readable - 1) / mFactor + 1));
    }
    if (mDestinationPath) {
        try {
            mFile = std::make_unique<AtomicFileWriter>(*mDestinationPath);
        } catch (const std::system_error&) {
            throw std::runtime_error("Invalid Export File");
        }
    }
}

void AnalogExportOutput::Append(const Task& task, const Reader& reader, SampleInterval samples) {
    if (!mStarted) {
        Start(task, reader);
    }
    int64_t position = samples.mBegin;
    reader.VisitSamples(samples, [&](std::span<const int16_t> block) {
        const auto count = static_cast<int64_t>(block.size());
        if (mFactor == 1) {
            mSamples.insert(mSamples.end(), block.begin(), block.end());
        } else {
            int64_t index = mNextKept - position;
            for (; index < count; index += mFactor) {
                mSamples.push_back(block[static_cast<size_t>(index)]);
            }
            mNextKept = position + index;
        }
        position += count;
    });
    UpdateMemory();
}

std::shared_ptr<ExportResultData> AnalogExportOutput::Finish(const Task& task,
                                                             const std::optional<AnalogExportTransform>& transform) {
    if (!transform) {
        throw std::runtime_error(
            "ExporterNodeInternals::OnExportTaskData: required export sample transform is not assigned");
    }
    auto result = std::make_shared<ExportResultData>();
    result->mId = task.GetId();
    result->mStatus = ExportResultData::Status::Complete;
    result->mSamplingConfiguration = task.GetSamplingConfiguration();
    result->mNumberOfSamples = static_cast<int64_t>(mSamples.size());
    AnalogExportData data;
    if (mFile) {
        std::vector<float> block(std::min(kBlockValues, mSamples.size()));
        mMemory.Set(mSamples.capacity() * sizeof(int16_t) + AtomicFileWriter::kBufferBytes +
                    block.capacity() * sizeof(float));
        const std::span<const int16_t> samples(mSamples);
        for (size_t done = 0; done < samples.size(); done += block.size()) {
            const auto part = samples.subspan(done, std::min(block.size(), samples.size() - done));
            const std::span<float> values(block.data(), part.size());
            transform->Convert(part, values);
            WriteRawValues(*mFile, values);
        }
        mFile->Commit();
        mFile.reset();
        data.mAnalogSamples.emplace();
    } else {
        std::vector<float> values(mSamples.size());
        transform->Convert(mSamples, values);
        data.mAnalogSamples = std::move(values);
    }
    mSamples = {};
    result->mData = std::move(data);
    UpdateMemory();
    return result;
}

void AnalogExportOutput::Discard() noexcept {
    mFile.reset();
    mSamples = {};
    UpdateMemory();
}

void AnalogExportOutput::UpdateMemory() {
    mMemory.Set(mSamples.capacity() * sizeof(int16_t) + (mFile ? AtomicFileWriter::kBufferBytes : 0));
}

} // namespace Tervan::Graph::Detail
