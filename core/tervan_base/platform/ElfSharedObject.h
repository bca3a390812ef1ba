#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Tervan {

// An ELF shared object as the loader would map it, read from the file's own bytes before the loader sees them. Only a
// shared object of this machine (this program's class, byte order and machine) whose loadable segments all lie within
// the file is accepted, so the loader never maps a page past the end of a file that is cut short. Its dynamic symbols
// are found the way the loader finds them: through the dynamic section and its hash table, never through the section
// headers, which a stripped library does not have.
//
// Every offset, size and count read from the file is checked against the file's size before it is used, and the walks
// along hash chains are bounded, so a truncated or corrupt file is refused or answers "not defined"; it is never read
// out of bounds. Holds no lock; one thread reads one object.
class ElfSharedObject {
public:
    // Reads exactly `out.size()` bytes of the file at `offset`; false when they cannot all be read.
    using ReadAt = std::function<bool(uint64_t offset, std::span<std::byte> out)>;

    // The object in a file of `fileSize` bytes, or none when the file is not a shared object of this machine, a
    // loadable segment reaches past its end, or its dynamic section does not name a symbol table, a string table and a
    // hash table. Then `refusal`, when given, receives why, in a few words for a diagnostic line.
    static std::optional<ElfSharedObject> Read(uint64_t fileSize, ReadAt read, std::string* refusal = nullptr);

    // Whether one of the object's dynamic symbols of this name is a function the object itself defines, with global or
    // weak binding and default or protected visibility. A function that only a dependency defines does not count.
    bool DefinesFunction(std::string_view name) const;

    // Whether the object looks for its dependencies in its own folder: a search path of its dynamic section names
    // $ORIGIN.
    bool SearchesItsOwnFolder() const;

    // How many bytes from the start of the file the loader reads or maps: through the ELF header, the program headers
    // and the file parts of every loadable segment and of the dynamic section, all within the file. What follows
    // (symbol tables, debugging data, section headers, anything appended) the loader never reads, so these bytes
    // alone load as the whole file does.
    uint64_t LoadedFileBytes() const { return mLoadedFileBytes; }

private:
    ElfSharedObject(uint64_t fileSize, ReadAt read);

    // Reads a value of the file's layout at `offset`; false when it lies outside the file.
    template <typename Value>
    bool ReadValue(uint64_t offset, Value& value) const;
    // Reads the `count` program headers at `offset`; none, or why the file is refused.
    std::optional<std::string> ReadProgramHeaders(uint64_t offset, uint32_t count);
    bool ReadDynamicSection();
    // The file offset of a virtual address of a loadable segment's file part; none outside every one.
    std::optional<uint64_t> FileOffsetOf(uint64_t address) const;

    // Calls `candidate` with each symbol index that the hash table lists for `name`, in the table's order, until it
    // returns true; true when one did.
    bool FindInGnuHash(std::string_view name, const std::function<bool(uint32_t)>& candidate) const;
    bool FindInSysvHash(std::string_view name, const std::function<bool(uint32_t)>& candidate) const;
    // Whether symbol `index` is named `name` and is a function this object defines and exports.
    bool IsDefinedFunction(uint32_t index, std::string_view name) const;

    // Where a loadable segment's file part lies, in the file and once loaded.
    struct LoadedPart {
        uint64_t mAddress;
        uint64_t mOffset;
        uint64_t mSize;
    };

    uint64_t mFileSize = 0;
    ReadAt mRead;
    // The file parts of the loadable segments, each checked to lie within the file.
    std::vector<LoadedPart> mLoadedParts;
    uint64_t mLoadedFileBytes = 0;
    // File offset and size of the dynamic section.
    uint64_t mDynamicOffset = 0;
    uint64_t mDynamicSize = 0;
    // File offsets of the tables the dynamic section names.
    uint64_t mSymbolTable = 0;
    uint64_t mStringTable = 0;
    uint64_t mStringTableSize = 0;
    std::optional<uint64_t> mGnuHash;
    std::optional<uint64_t> mSysvHash;
    // String table offsets of the search paths (run paths, and the older form).
    std::vector<uint64_t> mSearchPaths;
};

} // namespace Tervan
