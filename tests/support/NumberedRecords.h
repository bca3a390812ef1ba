#pragma once

#include "graph/engine/pipes/PipeReader.h"
#include "graph/records/VectorData.h"

#include <cstdint>
#include <memory>
#include <vector>

// Records that carry one number, for the suites that follow records through pipes and nodes.
namespace TestSupport {

using NumberedRecord = Tervan::Graph::VectorData<uint64_t>;

inline std::shared_ptr<const Tervan::Graph::Data> MakeRecord(uint64_t value) {
    return std::make_shared<NumberedRecord>(std::vector<uint64_t>{value});
}

inline uint64_t ValueOf(const std::shared_ptr<const Tervan::Graph::Data>& record) {
    return dynamic_cast<const NumberedRecord&>(*record).mData->at(0);
}

inline std::vector<uint64_t> ValuesOf(const std::vector<std::shared_ptr<const Tervan::Graph::Data>>& records) {
    std::vector<uint64_t> values;
    values.reserve(records.size());
    for (const auto& record : records) {
        values.push_back(ValueOf(record));
    }
    return values;
}

// Pops what the pipe holds.
inline std::vector<uint64_t> PopAll(Tervan::Graph::PipeReader& reader) {
    std::vector<uint64_t> values;
    while (auto record = reader.TryPop()) {
        values.push_back(ValueOf(record));
    }
    return values;
}

} // namespace TestSupport
