/*
 * Appends a run's header through a stack buffer, turning zero away first because WriteRunHeader
 * subtracts one.
 */
#include "sample_data/RunLength.h"

namespace Tervan::Digital {

void AppendRunLength(std::vector<uint8_t>& bytes, uint64_t n) {
    if (n == 0) {
        return;
    }
    uint8_t header[Detail::kMaxRunHeaderBytes];
    const uint32_t count = Detail::WriteRunHeader(header, n);
    bytes.insert(bytes.end(), header, header + count);
}

} // namespace Tervan::Digital
