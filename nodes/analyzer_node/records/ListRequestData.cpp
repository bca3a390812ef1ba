/*
 * Defines the list request's type id and estimates its memory as a fixed share plus one byte per
 * native character of its path.
 */
#include "analyzer_node/records/ListRequestData.h"

namespace Tervan::Graph::LegacyAnalyzer {

TERVAN_DEFINE_TYPE_ID(ListRequestData, "Tervan::Graph::LegacyAnalyzer::ListRequestData")

namespace {
constexpr size_t kListRequestBytes = 152;
} // namespace

ListRequestData::ListRequestData() : Data(TypeId()) {}

size_t ListRequestData::GetMemoryBytes() const {
    return kListRequestBytes + mPath.native().size();
}

} // namespace Tervan::Graph::LegacyAnalyzer
