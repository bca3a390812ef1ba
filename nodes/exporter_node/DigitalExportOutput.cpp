/*
 * Collects the transitions of a digital export step by step and delivers them through a new file
 * or in the result. The first Append creates the transform, which carries level and decimation
 * phase across steps, and the file if there is a path. Both kinds of export share mTransitions: a
 * file export empties it after each step, while the other lets it grow until Finish moves it out.
 */
#include "exporter_node/DigitalExportOutput.h"

#include "exporter_node/ExportFileFormat.h"

#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Tervan::Graph::Detail {

DigitalExportOutput::DigitalExportOutput(int32_t factor,
                                         std::optional<std::string> destinationPath,
                                         ExportHeldMemory::Callback memoryCallback)
    : mFactor(factor), mDestinationPath(std::move(destinationPath)), mMemory(std::move(memoryCallback)) {}

DigitalExportOutput::~DigitalExportOutput() = default;

void DigitalExportOutput::Append(const Task& task, const Reader& reader, SampleInterval samples) {
    if (!mTransform) {
        mTransform.emplace(task.GetSampleRange().first, mFactor);
        if (mDestinationPath) {
            try {
                mFile = std::make_unique<AtomicFileWriter>(*mDestinationPath);
            } catch (const std::system_error&) {
                // The system's reason travels nested, for the line that reports the failure.
                std::throw_with_nested(std::runtime_error("Invalid Export File"));
            }
        }
    }
    mTransform->AddSamples(reader, samples, mTransitions);
    if (mFile) {
        // Transition positions count from the start of the export, not of the step, so successive
        // batches can be written one after another unchanged. Clearing keeps the capacity for the
        // next step.
        WriteRawTransitions(*mFile, mTransitions);
        mTransitions.clear();
    }
    UpdateMemory();
}

std::shared_ptr<ExportResultData> DigitalExportOutput::Finish(const Task& task) {
    auto result = std::make_shared<ExportResultData>();
    result->mId = task.GetId();
    result->mStatus = ExportResultData::Status::Complete;
    result->mSamplingConfiguration = task.GetSamplingConfiguration();
    DigitalExportData data;
    // Without any step there is no transform, and the count and initial level keep their defaults.
    // The fallback to Low covers steps that held no exported sample.
    if (mTransform) {
        result->mNumberOfSamples = mTransform->GetExportedCount();
        data.mInitialBitState = mTransform->GetFirstLevel().value_or(Digital::BitState::Low);
    }
    if (mFile) {
        mFile->Commit();
        mFile.reset();
        data.mTransitions.emplace();
    } else {
        data.mTransitions = std::move(mTransitions);
    }
    mTransitions = {};
    result->mData = std::move(data);
    UpdateMemory();
    return result;
}

void DigitalExportOutput::Discard() noexcept {
    mFile.reset();
    mTransitions = {};
    UpdateMemory();
}

void DigitalExportOutput::UpdateMemory() {
    // Capacity is counted because it outlasts the clear after each file step.
    mMemory.Set(mTransitions.capacity() * sizeof(int64_t) + (mFile ? AtomicFileWriter::kBufferBytes : 0));
}

} // namespace Tervan::Graph::Detail
