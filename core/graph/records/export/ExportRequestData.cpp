/*
 * Gives the request record its type id, its size and its equality.
 */
#include "graph/records/export/ExportRequestData.h"

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(ExportRequestData, "Tervan::Graph::ExportRequestData")

ExportRequestData::ExportRequestData() : Data(TypeId()) {}

size_t ExportRequestData::GetMemoryBytes() const {
    return sizeof(ExportRequestData);
}

bool ExportRequestData::operator==(const ExportRequestData& other) const {
    // Only the interval has a tolerance; a NaN rate makes a request unequal even to itself.
    return mId == other.mId && !(mInterval != other.mInterval) && mResampleRate == other.mResampleRate &&
           mDestinationPath == other.mDestinationPath;
}

} // namespace Tervan::Graph
