#pragma once

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace TestSupport {

// Where the file part of a 64-bit shared object's last loadable segment ends, read from its program headers: what
// follows (symbols, debugging data, section headers) the loader does not map. For the test's own well-formed
// libraries; nothing is checked.
inline uint64_t LoadableEnd(const std::string& bytes) {
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    uint64_t end = 0;
    for (size_t index = 0; index < header.e_phnum; ++index) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + index * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD) {
            end = std::max<uint64_t>(end, segment.p_offset + segment.p_filesz);
        }
    }
    return end;
}

} // namespace TestSupport
