#pragma once

#include "exporter_node/AnalogExportTransform.h"
#include "exporter_node/ExportHeldMemory.h"
#include "exporter_node/ExportTask.h"
#include "graph/records/export/ExportResultData.h"
#include "tervan_base/platform/AtomicFileWriter.h"
#include "tervan_base/time/SampleInterval.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Tervan::Graph::Detail {

// Where the samples of one analog export go. Every value comes from the value transform in force when the export
// completes, as if the raw samples had been kept until then; but they need not be copied: the task's reader holds the
// store's chunks for as long as the export lives. So each step converts its samples at once with the transform in
// force, into the new file or the result's list, and the completion checks that transform is still the one in force;
// if it is not (or there was none while the steps ran), the completion converts every sample again from the reader.
// A file export thus holds two blocks and a write buffer, however long it is, and writes its file as it goes.
//
// A file export creates its new file beside the destination at its first step and renames it over the destination
// when complete.
class AnalogExportOutput {
public:
    using Task = ExportTask<SignalType::Analog>;
    using Reader = Task::Reader;
    using Transform = std::optional<AnalogExportTransform>;
    // Values converted and written at a time: as large as the file's buffer, so that each block goes to the file
    // without another copy.
    static constexpr size_t kBlockValues = AtomicFileWriter::kBufferBytes / sizeof(float);

    // `factor` (at least 1) keeps every factor-th sample; a file export when `destinationPath` is set.
    AnalogExportOutput(int32_t factor,
                       std::optional<std::string> destinationPath,
                       ExportHeldMemory::Callback memoryCallback);
    // A file not yet committed is removed.
    ~AnalogExportOutput();

    AnalogExportOutput(const AnalogExportOutput&) = delete;
    AnalogExportOutput& operator=(const AnalogExportOutput&) = delete;

    // The samples of one step of `task`, with the transform in force now. A file export's first step checks the
    // destination and creates the new file ("Invalid Export File" as the digital output).
    void Append(const Task& task, const Reader& reader, SampleInterval samples, const Transform& transform);
    // After the last step, with the transform in force now: the values of every kept sample go to the file, which
    // then replaces the destination, or into the result; returns the complete result. Without a transform throws
    // std::runtime_error "ExporterNodeInternals::OnExportTaskData: required export sample transform is not assigned".
    std::shared_ptr<ExportResultData> Finish(const Task& task, const Reader& reader, const Transform& transform);
    // Removes the new file, if any, and lets go of the values; the destination stays as it was.
    void Discard() noexcept;

private:
    using Sink = std::function<void(std::span<const float>)>;

    void Start(const Task& task, const Reader& reader);
    // Converts the kept samples of `samples` with `transform` and hands the values to the file or the list.
    void Convert(const Reader& reader, SampleInterval samples, const AnalogExportTransform& transform);
    void OpenFile();
    void UpdateMemory();

    int32_t mFactor;
    std::optional<std::string> mDestinationPath;
    bool mStarted = false;
    SampleInterval mRange;
    // The sample number of the next sample to keep.
    int64_t mNextKept = 0;
    int64_t mExported = 0;
    // The transform the values so far were made with; unset while the steps could not convert.
    Transform mConvertedWith;
    // Set once a step found no transform, or another one than the values so far were made with: the completion then
    // converts everything again.
    bool mStale = false;
    std::vector<int16_t> mKept;
    std::vector<float> mBlock;
    // The values of an export into the result.
    std::vector<float> mValues;
    std::unique_ptr<AtomicFileWriter> mFile;
    ExportHeldMemory mMemory;
};

} // namespace Tervan::Graph::Detail
