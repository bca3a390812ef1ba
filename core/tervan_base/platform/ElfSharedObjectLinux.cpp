/*
 * Parses an ELF shared object through the caller's read callback and answers questions about its
 * exported functions and search paths. Read runs the steps in a fixed order: the ELF header, the
 * program headers, then the dynamic section. The last step needs what the one before it stored,
 * since the dynamic section names its tables by loaded address and only the loadable segments can
 * turn an address into a file offset. Lookups start from the offsets stored by then: a hash table
 * walk proposes symbol indexes, and IsDefinedFunction decides on each.
 */
#include "tervan_base/platform/ElfSharedObject.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <elf.h>
#include <link.h>

namespace Tervan {

namespace {

using FileHeader = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);
using DynamicEntry = ElfW(Dyn);
using Symbol = ElfW(Sym);
using Word = ElfW(Addr);

// The structures above have this program's own word size and byte order, and file bytes are copied
// into them unconverted. Read compares a file with these constants before it relies on the other
// header fields.
constexpr unsigned char kClass = sizeof(Word) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kByteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kMachine = EM_386;
#elif defined(__arm__)
constexpr uint16_t kMachine = EM_ARM;
#else
#error "the ELF machine of this platform is not known"
#endif

// Real hash chains hold a handful of symbols; a corrupt table must not turn one lookup into a walk over the file.
constexpr uint32_t kMaxChainSteps = 1U << 16;
// Real dynamic sections hold a few dozen entries.
constexpr uint64_t kMaxDynamicEntries = 1U << 16;
// More than any search path list a library carries.
constexpr uint64_t kMaxSearchPathBytes = 1U << 16;

// a + b, or none when it overflows.
std::optional<uint64_t> Add(uint64_t a, uint64_t b) {
    // A wrapped sum would pass a later check against the file size: 8 bytes at offset 2^64 - 4
    // would seem to end at 4.
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return std::nullopt;
    }
    return sum;
}

// a + b * c, or none when it overflows.
std::optional<uint64_t> AddScaled(uint64_t a, uint64_t b, uint64_t c) {
    // The product is checked on its own, because it can wrap to a small number that the addition
    // would then accept.
    uint64_t product = 0;
    if (__builtin_mul_overflow(b, c, &product)) {
        return std::nullopt;
    }
    return Add(a, product);
}

// The hash of the GNU hash table.
uint32_t GnuHash(std::string_view name) {
    // Unsigned arithmetic wraps at 32 bits, as the table format expects. The name "a" gives 5381 *
    // 33 + 97 = 177670. The cast keeps bytes from 0x80 up from being added as negative numbers
    // where char is signed.
    uint32_t hash = 5381;
    for (const char character : name) {
        hash = hash * 33 + static_cast<unsigned char>(character);
    }
    return hash;
}

// The hash of the System V hash table.
uint32_t SysvHash(std::string_view name) {
    // After each character the top four bits are folded into bits 4 to 7 and cleared, so the next
    // shift by four pushes no set bit out. "ab" gives 0x61, then 0x610 + 0x62 = 0x672.
    uint32_t hash = 0;
    for (const char character : name) {
        hash = (hash << 4) + static_cast<unsigned char>(character);
        const uint32_t high = hash & 0xF0000000U;
        hash ^= high >> 24;
        hash &= ~high;
    }
    return hash;
}

} // namespace

ElfSharedObject::ElfSharedObject(uint64_t fileSize, ReadAt read) : mFileSize(fileSize), mRead(std::move(read)) {}

// A value may end exactly at the end of the file: in a file of 64 bytes, 4 bytes at offset 60 are
// read and at offset 61 are refused. On failure `value` keeps what it held. Copying through a byte
// array lets the value lie at an unaligned offset.
template <typename Value>
bool ElfSharedObject::ReadValue(uint64_t offset, Value& value) const {
    static_assert(std::is_trivially_copyable_v<Value>);
    const std::optional<uint64_t> end = Add(offset, sizeof(Value));
    if (!end || *end > mFileSize) {
        return false;
    }
    std::byte bytes[sizeof(Value)];
    if (!mRead(offset, bytes)) {
        return false;
    }
    std::memcpy(&value, bytes, sizeof(Value));
    return true;
}

std::optional<ElfSharedObject> ElfSharedObject::Read(uint64_t fileSize, ReadAt read, std::string* refusal) {
    // Lets each check below refuse in one statement, whether or not the caller wants the reason.
    const auto refuse = [refusal](std::string why) -> std::optional<ElfSharedObject> {
        if (refusal != nullptr) {
            *refusal = std::move(why);
        }
        return std::nullopt;
    };
    ElfSharedObject object(fileSize, std::move(read));
    FileHeader header{};
    if (fileSize < SELFMAG) {
        return refuse("not an ELF file");
    }
    if (!object.ReadValue(0, header)) {
        // Shorter than a header: only the magic number can tell what it was meant to be.
        unsigned char magic[SELFMAG] = {};
        const bool elf = object.ReadValue(0, magic) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
        return refuse(elf ? "an ELF file cut short" : "not an ELF file");
    }
    const unsigned char* identity = header.e_ident;
    if (std::memcmp(identity, ELFMAG, SELFMAG) != 0) {
        return refuse("not an ELF file");
    }
    // This comes before the size checks below: a file of the other class has another header layout
    // and would be reported as damaged instead of foreign.
    if (identity[EI_CLASS] != kClass || identity[EI_DATA] != kByteOrder || header.e_machine != kMachine) {
        return refuse("an ELF file of another machine (class " + std::to_string(identity[EI_CLASS]) + ", byte order " +
                      std::to_string(identity[EI_DATA]) + ", machine " + std::to_string(header.e_machine) +
                      "; this one is class " + std::to_string(kClass) + ", byte order " + std::to_string(kByteOrder) +
                      ", machine " + std::to_string(kMachine) + ")");
    }
    if (header.e_type != ET_DYN) {
        return refuse("not a shared object (ELF type " + std::to_string(header.e_type) + ")");
    }
    // The entry size must match exactly because the table is walked in steps of
    // sizeof(ProgramHeader). PN_XNUM means that the real count is stored in a section header,
    // which is not consulted here.
    if (identity[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT ||
        header.e_phentsize != sizeof(ProgramHeader) || header.e_phnum == 0 || header.e_phnum == PN_XNUM) {
        return refuse("a damaged ELF header");
    }
    // A value here is the reason for a refusal; an empty result means success.
    if (std::optional<std::string> why = object.ReadProgramHeaders(header.e_phoff, header.e_phnum)) {
        return refuse(std::move(*why));
    }
    if (!object.ReadDynamicSection()) {
        return refuse("its dynamic section is damaged or names no symbol, string or hash table");
    }
    return object;
}

std::optional<std::string> ElfSharedObject::ReadProgramHeaders(uint64_t offset, uint32_t count) {
    // With 64-bit headers of 56 bytes, 9 of them at offset 64 end at 64 + 504 = 568. Once this end
    // is known to lie within the file, the offsets computed in the loop cannot overflow.
    const std::optional<uint64_t> tableEnd = AddScaled(offset, count, sizeof(ProgramHeader));
    if (!tableEnd || *tableEnd > mFileSize) {
        return "its program headers lie past the end of the file (cut short?)";
    }
    bool dynamic = false;
    mLoadedFileBytes = std::max<uint64_t>(sizeof(FileHeader), *tableEnd);
    for (uint32_t index = 0; index < count; ++index) {
        ProgramHeader segment{};
        if (!ReadValue(offset + uint64_t{index} * sizeof(ProgramHeader), segment)) {
            return "its program headers cannot be read";
        }
        // Empty when the sum overflows, which counts as past the end. Only loadable and dynamic
        // segments are held to it; other types are skipped.
        const std::optional<uint64_t> end = Add(segment.p_offset, segment.p_filesz);
        if (segment.p_type == PT_LOAD) {
            // The loader maps the file part and zero-fills the rest of the memory size.
            if (!end || *end > mFileSize) {
                return "a loadable segment reaches past the end of the file (cut short?)";
            }
            if (segment.p_filesz > segment.p_memsz) {
                return "a damaged loadable segment";
            }
            mLoadedParts.push_back({segment.p_vaddr, segment.p_offset, segment.p_filesz});
            mLoadedFileBytes = std::max(mLoadedFileBytes, *end);
        } else if (segment.p_type == PT_DYNAMIC && !dynamic) {
            if (!end || *end > mFileSize) {
                return "its dynamic section reaches past the end of the file (cut short?)";
            }
            // Only the first dynamic segment is used; the flag set below makes the loop pass over
            // a later one.
            mDynamicOffset = segment.p_offset;
            mDynamicSize = segment.p_filesz;
            mLoadedFileBytes = std::max(mLoadedFileBytes, *end);
            dynamic = true;
        }
    }
    if (mLoadedParts.empty() || !dynamic) {
        return "no loadable segment or no dynamic section";
    }
    return std::nullopt;
}

std::optional<uint64_t> ElfSharedObject::FileOffsetOf(uint64_t address) const {
    for (const LoadedPart& part : mLoadedParts) {
        // Subtracting after the first comparison avoids computing the part's end address, which
        // could overflow. For a part at address 0x2000, offset 0x1000 and size 0x500, address
        // 0x2010 gives 0x1010, while 0x2500 is outside. Memory that is only zero-filled has no
        // file offset.
        if (address >= part.mAddress && address - part.mAddress < part.mSize) {
            return part.mOffset + (address - part.mAddress);
        }
    }
    return std::nullopt;
}

bool ElfSharedObject::ReadDynamicSection() {
    // Entries may come in any order, so the addresses are gathered first and translated after the
    // loop.
    std::optional<uint64_t> symbols;
    std::optional<uint64_t> strings;
    std::optional<uint64_t> stringsSize;
    std::optional<uint64_t> gnuHash;
    std::optional<uint64_t> sysvHash;
    // The division drops an incomplete last entry: 40 bytes hold two entries of 16.
    const uint64_t count = std::min<uint64_t>(mDynamicSize / sizeof(DynamicEntry), kMaxDynamicEntries);
    bool ended = false;
    for (uint64_t index = 0; index < count && !ended; ++index) {
        DynamicEntry entry{};
        if (!ReadValue(mDynamicOffset + index * sizeof(DynamicEntry), entry)) {
            return false;
        }
        switch (entry.d_tag) {
            case DT_NULL:
                ended = true;
                break;
            case DT_SYMTAB:
                symbols = entry.d_un.d_ptr;
                break;
            case DT_STRTAB:
                strings = entry.d_un.d_ptr;
                break;
            case DT_STRSZ:
                stringsSize = entry.d_un.d_val;
                break;
            case DT_SYMENT:
                // IsDefinedFunction steps through the symbol table by sizeof(Symbol), so another
                // entry size would make it read the wrong symbols.
                if (entry.d_un.d_val != sizeof(Symbol)) {
                    return false;
                }
                break;
            case DT_GNU_HASH:
                gnuHash = entry.d_un.d_ptr;
                break;
            case DT_HASH:
                sysvHash = entry.d_un.d_ptr;
                break;
            case DT_RUNPATH:
            case DT_RPATH:
                // Kept as a string table offset, unchecked for now, because the table's size may
                // come in a later entry. SearchesItsOwnFolder checks it.
                mSearchPaths.push_back(entry.d_un.d_val);
                break;
            default:
                break;
        }
    }
    if (!symbols || !strings || !stringsSize || (!gnuHash && !sysvHash)) {
        return false;
    }
    // The tables are named by their addresses once loaded: each must fall within the file part of a loadable segment.
    const std::optional<uint64_t> symbolTable = FileOffsetOf(*symbols);
    const std::optional<uint64_t> stringTable = FileOffsetOf(*strings);
    // Checking the whole string table here lets later reads within it call mRead directly, without
    // going through ReadValue.
    const std::optional<uint64_t> stringTableEnd = stringTable ? Add(*stringTable, *stringsSize) : std::nullopt;
    if (!symbolTable || !stringTable || !stringTableEnd || *stringTableEnd > mFileSize) {
        return false;
    }
    mSymbolTable = *symbolTable;
    mStringTable = *stringTable;
    mStringTableSize = *stringsSize;
    // An address outside the file parts leaves the member empty, so lookups fall back to the other
    // table if that one could be placed.
    if (gnuHash) {
        mGnuHash = FileOffsetOf(*gnuHash);
    }
    if (sysvHash) {
        mSysvHash = FileOffsetOf(*sysvHash);
    }
    return mGnuHash.has_value() || mSysvHash.has_value();
}

bool ElfSharedObject::DefinesFunction(std::string_view name) const {
    // Equal hashes do not prove equal names, so the walks leave the decision to this callback.
    // ReadDynamicSection has made sure that at least one table exists, so mSysvHash is set
    // whenever mGnuHash is not.
    const auto matches = [this, name](uint32_t index) { return IsDefinedFunction(index, name); };
    // As the loader does: the GNU table when there is one.
    return mGnuHash ? FindInGnuHash(name, matches) : FindInSysvHash(name, matches);
}

bool ElfSharedObject::SearchesItsOwnFolder() const {
    for (const uint64_t offset : mSearchPaths) {
        // Also keeps the subtraction below from wrapping.
        if (offset >= mStringTableSize) {
            continue;
        }
        // The string's length is not known in advance, so the rest of the table up to the limit is
        // read and then cut at the first zero.
        std::string paths(std::min<uint64_t>(mStringTableSize - offset, kMaxSearchPathBytes), '\0');
        if (!mRead(mStringTable + offset, std::as_writable_bytes(std::span(paths)))) {
            continue;
        }
        if (const size_t end = paths.find('\0'); end != std::string::npos) {
            paths.resize(end);
        }
        // The entry is a list separated by colons, so the token may stand anywhere in it, as in
        // "/opt/x:$ORIGIN". Both spellings count.
        if (paths.find("$ORIGIN") != std::string::npos || paths.find("${ORIGIN}") != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool ElfSharedObject::FindInGnuHash(std::string_view name, const std::function<bool(uint32_t)>& candidate) const {
    // Bucket count, index of the first hashed symbol, Bloom filter words and shift; then the filter, the buckets and
    // the chain, one 32-bit word per hashed symbol, whose lowest bit ends the chain.
    uint32_t header[4] = {};
    if (!ReadValue(*mGnuHash, header)) {
        return false;
    }
    const auto [bucketCount, firstHashed, bloomWords, bloomShift] = header;
    (void)bloomShift;
    // The bucket is chosen by a remainder, which needs a divisor other than zero.
    if (bucketCount == 0) {
        return false;
    }
    const uint32_t hash = GnuHash(name);
    // The filter is stepped over, not consulted: it only rules names out early, so the answer
    // stays the same. Its words have the size of an address, the other words 32 bits. On a 64-bit
    // machine, a table at 0x200 with 2 filter words and 4 buckets has its buckets at 0x220 and its
    // chain at 0x230.
    const std::optional<uint64_t> buckets = AddScaled(*mGnuHash + sizeof(header), bloomWords, sizeof(Word));
    const std::optional<uint64_t> chain = buckets ? AddScaled(*buckets, bucketCount, sizeof(uint32_t)) : std::nullopt;
    uint32_t index = 0;
    if (!chain || !ReadValue(*buckets + uint64_t{hash % bucketCount} * sizeof(uint32_t), index) ||
        index < firstHashed) {
        // Symbols below firstHashed are not in the table, and an empty bucket holds 0. Stopping
        // here also keeps `index - firstHashed` from wrapping.
        return false;
    }
    for (uint32_t step = 0; step < kMaxChainSteps; ++step, ++index) {
        uint32_t chainHash = 0;
        const std::optional<uint64_t> at = AddScaled(*chain, index - firstHashed, sizeof(uint32_t));
        if (!at || !ReadValue(*at, chainHash)) {
            return false;
        }
        // The lowest bit of a chain word is the end mark, not part of the hash, so it is set on
        // both sides before comparing: a stored 0x1235 matches the hash 0x1234. If the candidate
        // is turned down, the walk goes on.
        if ((chainHash | 1U) == (hash | 1U) && candidate(index)) {
            return true;
        }
        // Stopping at the largest index keeps the increment from wrapping to 0.
        if ((chainHash & 1U) != 0 || index == UINT32_MAX) {
            return false;
        }
    }
    return false;
}

bool ElfSharedObject::FindInSysvHash(std::string_view name, const std::function<bool(uint32_t)>& candidate) const {
    // Bucket count and chain count, then the buckets and the chain, one 32-bit symbol index each; index 0 ends a chain.
    uint32_t header[2] = {};
    if (!ReadValue(*mSysvHash, header)) {
        return false;
    }
    const auto [bucketCount, chainCount] = header;
    if (bucketCount == 0) {
        return false;
    }
    const uint64_t buckets = *mSysvHash + sizeof(header);
    const std::optional<uint64_t> chain = AddScaled(buckets, bucketCount, sizeof(uint32_t));
    uint32_t index = 0;
    if (!chain || !ReadValue(buckets + uint64_t{SysvHash(name) % bucketCount} * sizeof(uint32_t), index)) {
        return false;
    }
    // A chain that loops visits at most every symbol once before it is cut off.
    const uint32_t steps = std::min(chainCount, kMaxChainSteps);
    for (uint32_t step = 0; step < steps && index != STN_UNDEF && index < chainCount; ++step) {
        // This table stores no hashes, so each symbol on the chain is tested by name. If the
        // bucket holds 5, chain[5] is 2 and chain[2] is 0, symbols 5 and 2 are tested and the walk
        // ends.
        if (candidate(index)) {
            return true;
        }
        const std::optional<uint64_t> at = AddScaled(*chain, index, sizeof(uint32_t));
        if (!at || !ReadValue(*at, index)) {
            return false;
        }
    }
    return false;
}

bool ElfSharedObject::IsDefinedFunction(uint32_t index, std::string_view name) const {
    Symbol symbol{};
    const std::optional<uint64_t> at = AddScaled(mSymbolTable, index, sizeof(Symbol));
    if (!at || !ReadValue(*at, symbol)) {
        return false;
    }
    // The name and its terminating zero within the string table.
    if (symbol.st_name >= mStringTableSize || name.size() >= mStringTableSize - symbol.st_name) {
        // The space left must exceed the name's length, to leave room for the zero: in a table of
        // 100 bytes, a name stored at 90 can have at most 9 characters.
        return false;
    }
    // The extra byte must be zero, or a search for "open" would also match a stored "open_all".
    std::vector<std::byte> stored(name.size() + 1);
    if (!mRead(mStringTable + symbol.st_name, stored) || std::memcmp(stored.data(), name.data(), name.size()) != 0 ||
        stored.back() != std::byte{0}) {
        return false;
    }
    // The ELF64 macros serve both classes, as the bits are split alike: an st_info of 0x12 is
    // global binding (1) and function type (2).
    const unsigned char binding = ELF64_ST_BIND(symbol.st_info);
    const unsigned char type = ELF64_ST_TYPE(symbol.st_info);
    const unsigned char visibility = ELF64_ST_VISIBILITY(symbol.st_other);
    // An undefined section index marks a symbol that the object imports. Unique binding counts as
    // global, and an indirect function, whose address is chosen at load time, counts as a
    // function.
    return symbol.st_shndx != SHN_UNDEF &&
           (binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE) &&
           (type == STT_FUNC || type == STT_GNU_IFUNC) && (visibility == STV_DEFAULT || visibility == STV_PROTECTED);
}

} // namespace Tervan
