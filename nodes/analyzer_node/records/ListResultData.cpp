/*
 * Defines the list result's type id and reports a constant size, since its one own field does not
 * vary in length.
 */
#include "analyzer_node/records/ListResultData.h"

namespace Tervan::Graph::LegacyAnalyzer {

TERVAN_DEFINE_TYPE_ID(ListResultData, "Tervan::Graph::LegacyAnalyzer::ListResultData")

namespace {
constexpr size_t kListResultBytes = 40;
} // namespace

ListResultData::ListResultData() : Data(TypeId()) {}

size_t ListResultData::GetMemoryBytes() const {
    return kListResultBytes;
}

} // namespace Tervan::Graph::LegacyAnalyzer
