#pragma once

#include "exporter_node/AnalogExportTransform.h"
#include "exporter_node/ExportHeldMemory.h"
#include "exporter_node/ExportTask.h"
#include "graph/records/ExportResultData.h"
#include "tervan_base/AtomicFileWriter.h"
#include "tervan_base/SampleInterval.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tervan::Graph::Detail {

// Where the samples of one analog export go. Each step keeps the raw samples that decimation leaves, copied chunk by
// chunk; the value transform is applied once, when the export completes, so the value configuration in force then
// holds for every sample. A file export creates its new file beside the destination at its first step and renames it
// over the destination when complete; the values are converted and written block by block.
class AnalogExportOutput {
public:
    using Task = ExportTask<SignalType::Analog>;
    using Reader = Task::Reader;
    // Values converted and written at a time by a file export: as large as the file's buffer, so that each block goes
    // to the file without another copy.
    static constexpr size_t kBlockValues = AtomicFileWriter::kBufferBytes / sizeof(float);

    // `factor` (at least 1) keeps every factor-th sample; a file export when `destinationPath` is set.
    AnalogExportOutput(int32_t factor,
                       std::optional<std::string> destinationPath,
                       ExportHeldMemory::Callback memoryCallback);
    // A file not yet committed is removed.
    ~AnalogExportOutput();

    AnalogExportOutput(const AnalogExportOutput&) = delete;
    AnalogExportOutput& operator=(const AnalogExportOutput&) = delete;

    // The samples of one step of `task`. The first step reserves room for every sample the export can keep and, for
    // a file export, checks the destination and creates the new file ("Invalid Export File" as the digital output).
    void Append(const Task& task, const Reader& reader, SampleInterval samples);
    // After the last step: converts the kept samples with `transform` and writes them to the file, which then replaces
    // the destination, or into the result; returns the complete result. Without a transform throws
    // std::runtime_error "ExporterNodeInternals::OnExportTaskData: required export sample transform is not assigned".
    std::shared_ptr<ExportResultData> Finish(const Task& task, const std::optional<AnalogExportTransform>& transform);
    // Removes the new file, if any, and lets go of the samples; the destination stays as it was.
    void Discard() noexcept;

private:
    void Start(const Task& task, const Reader& reader);
    void UpdateMemory();

    int32_t mFactor;
    std::optional<std::string> mDestinationPath;
    bool mStarted = false;
    // The sample number of the next sample to keep.
    int64_t mNextKept = 0;
    std::vector<int16_t> mSamples;
    std::unique_ptr<AtomicFileWriter> mFile;
    ExportHeldMemory mMemory;
};

} // namespace Tervan::Graph::Detail
