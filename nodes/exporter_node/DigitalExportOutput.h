#pragma once

#include "exporter_node/DigitalExportTransform.h"
#include "exporter_node/ExportHeldMemory.h"
#include "exporter_node/ExportTask.h"
#include "graph/records/export/ExportResultData.h"
#include "tervan_base/platform/AtomicFileWriter.h"
#include "tervan_base/time/SampleInterval.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tervan::Graph::Detail {

// Where the samples of one digital export go, step by step. Each step's samples become transitions at once (see
// DigitalExportTransform): an export into the result keeps them for the result; a file export writes them straight
// into a new file beside the destination, which replaces the destination only when the export completes. So a file
// export holds no more than one step's transitions and a write buffer, however long it is.
class DigitalExportOutput {
public:
    using Task = ExportTask<SignalType::Digital>;
    using Reader = Task::Reader;

    // `factor` (at least 1) keeps every factor-th sample; a file export when `destinationPath` is set.
    DigitalExportOutput(int32_t factor,
                        std::optional<std::string> destinationPath,
                        ExportHeldMemory::Callback memoryCallback);
    // A file not yet committed is removed.
    ~DigitalExportOutput();

    DigitalExportOutput(const DigitalExportOutput&) = delete;
    DigitalExportOutput& operator=(const DigitalExportOutput&) = delete;

    // The samples of one step of `task`. A file export's first step checks the destination and creates the new file:
    // a destination that is neither absent nor a regular file (links followed), or one beside which no file can be
    // made, throws std::runtime_error "Invalid Export File". Write failures throw as AtomicFileWriter does.
    void Append(const Task& task, const Reader& reader, SampleInterval samples);
    // After the last step: for a file export syncs the file and renames it over the destination (a failure throws
    // and leaves the destination as it was); returns the complete result.
    std::shared_ptr<ExportResultData> Finish(const Task& task);
    // Removes the new file, if any; the destination stays as it was.
    void Discard() noexcept;

private:
    void UpdateMemory();

    int32_t mFactor;
    std::optional<std::string> mDestinationPath;
    // Made by the first step, which knows where the export starts.
    std::optional<DigitalExportTransform> mTransform;
    // All transitions of an export into the result; one step's of a file export.
    std::vector<int64_t> mTransitions;
    std::unique_ptr<AtomicFileWriter> mFile;
    ExportHeldMemory mMemory;
};

} // namespace Tervan::Graph::Detail
