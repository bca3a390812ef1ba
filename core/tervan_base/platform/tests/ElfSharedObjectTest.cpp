// ELF files read as the plug-in loader reads them before the platform's loader may map them: what is refused, how
// functions are found without section headers, and that no corrupt file makes the reader look outside the file.
#include "tervan_base/platform/ElfSharedObject.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using Tervan::ElfSharedObject;

// A file that cannot be opened comes back as an empty string, not as an error, so a wrong path
// first shows in whatever uses the bytes.
std::string ReadFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The libraries of the loader's tests: one exported function each, hashed the GNU way and the System V way.
const std::string& Library() {
    // Read once, on the first call, and shared by the tests. Corruptions take their string by
    // value, so this copy stays as it was built.
    static const std::string bytes = ReadFile(TERVAN_TEST_LIBRARY_PATH);
    return bytes;
}
const std::string& SysvLibrary() {
    static const std::string bytes = ReadFile(TERVAN_TEST_SYSV_LIBRARY_PATH);
    return bytes;
}
const std::string& UnresolvedLibrary() {
    static const std::string bytes = ReadFile(TERVAN_TEST_UNRESOLVED_LIBRARY_PATH);
    return bytes;
}

// Reads from `bytes`, which must outlive the object; a read outside them is a failure of the reader's own checks.
std::optional<ElfSharedObject> ReadObject(const std::string& bytes) {
    return ElfSharedObject::Read(bytes.size(), [&bytes](uint64_t offset, std::span<std::byte> out) {
        // The subtraction is evaluated only once the offset is known to lie within the file, so it
        // cannot wrap. A sum could: 56 bytes at UINT64_MAX - 8 add up to 47, which would pass as
        // inside the file.
        if (offset > bytes.size() || out.size() > bytes.size() - offset) {
            // Recorded without ending the test; returning false then reports the read as failed
            // and keeps the copy below from leaving the string.
            ADD_FAILURE() << "read of " << out.size() << " bytes at " << offset << " in a file of " << bytes.size();
            return false;
        }
        std::memcpy(out.data(), bytes.data() + offset, out.size());
        return true;
    });
}

// Copies the value out because a structure at an arbitrary offset of a string need not be aligned
// for its type. The range is not checked: the whole value must lie inside `bytes`.
template <typename Value>
Value Get(const std::string& bytes, size_t offset) {
    Value value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The value's type decides how many bytes change, so callers spell out the width of the field.
// ET_EXEC is an int, for instance: without the explicit uint16_t, four bytes would be written at
// e_type and run over e_machine right behind it.
template <typename Value>
void Put(std::string& bytes, size_t offset, Value value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Where the parts of a well-formed library lie in its file.
struct Layout {
    // Each step needs the one before: the program headers give the segments and the dynamic
    // section, its entries give the hash table's address, and the segments turn that address into
    // a file offset. Offsets are followed unchecked, so a layout has to be taken before the bytes
    // are damaged.
    explicit Layout(const std::string& bytes) {
        const auto header = Get<Elf64_Ehdr>(bytes, 0);
        for (size_t index = 0; index < header.e_phnum; ++index) {
            const size_t at = header.e_phoff + index * sizeof(Elf64_Phdr);
            const auto segment = Get<Elf64_Phdr>(bytes, at);
            if (segment.p_type == PT_LOAD) {
                // This is the offset of the program header, not of the segment it describes, so
                // that a test can overwrite the header's fields in place.
                loads.push_back(at);
                // Counted with the size in the file, as memory beyond p_filesz is filled with
                // zeros and has no bytes here.
                loadableEnd = std::max<size_t>(loadableEnd, segment.p_offset + segment.p_filesz);
            } else if (segment.p_type == PT_DYNAMIC) {
                dynamicHeader = at;
                dynamic = segment.p_offset;
            }
        }
        // Only the DT_NULL entry ends this walk; the section's size is not consulted.
        for (size_t at = dynamic;; at += sizeof(Elf64_Dyn)) {
            const auto entry = Get<Elf64_Dyn>(bytes, at);
            if (entry.d_tag == DT_NULL) {
                break;
            }
            // A tag that occurs more than once, as DT_NEEDED may, keeps the offset of its last
            // entry.
            entries[entry.d_tag] = at;
        }
        // The table the reader uses: the GNU one when there is one.
        const auto table = entries.contains(DT_GNU_HASH) ? entries.at(DT_GNU_HASH) : entries.at(DT_HASH);
        // The entry holds a virtual address, which differs from the file offset wherever a segment
        // is mapped at another distance from the start.
        hash = FileOffset(bytes, Get<Elf64_Dyn>(bytes, table).d_un.d_ptr);
    }

    // Finds the segment whose file bytes cover the address and moves the address by that segment's
    // shift. With p_vaddr 0x2000, p_offset 0x1000 and p_filesz 0x500, address 0x2010 gives 0x1010,
    // while 0x2500 is already outside.
    size_t FileOffset(const std::string& bytes, uint64_t address) const {
        for (const size_t at : loads) {
            const auto segment = Get<Elf64_Phdr>(bytes, at);
            if (address >= segment.p_vaddr && address < segment.p_vaddr + segment.p_filesz) {
                return segment.p_offset + (address - segment.p_vaddr);
            }
        }
        // No segment holds the address in its file bytes. Zero is where the ELF header starts, so
        // it cannot be mistaken for the place of a table.
        return 0;
    }

    std::vector<size_t> loads;
    size_t loadableEnd = 0;
    size_t dynamicHeader = 0;
    size_t dynamic = 0;
    std::map<int64_t, size_t> entries;
    size_t hash = 0;
};

// A copy of `bytes` whose dynamic entry `tag` holds `value`.
std::string WithEntry(std::string bytes, int64_t tag, uint64_t value) {
    const Layout layout(bytes);
    // The value sits behind the 8-byte tag, which stays as it was, so the entry is still found but
    // says something else.
    Put<uint64_t>(bytes, layout.entries.at(tag) + offsetof(Elf64_Dyn, d_un), value);
    return bytes;
}

TEST(ElfSharedObjectTest, FindsTheFunctionsALibraryDefinesThroughEitherHashTable) {
    for (const std::string* library : {&Library(), &SysvLibrary()}) {
        const auto object = ReadObject(*library);
        ASSERT_TRUE(object.has_value());
        EXPECT_TRUE(object->DefinesFunction("TervanTestLibraryAnswer"));
        // One character short and one too many catch a comparison that stops at the end of the
        // shorter name; the empty name would match the unnamed symbol that opens every ELF symbol
        // table.
        for (const char* absent : {"TervanTestLibraryAnswe", "TervanTestLibraryAnswerX", "", "TervanNoSuchSymbol"}) {
            EXPECT_FALSE(object->DefinesFunction(absent)) << absent;
        }
    }
    // A function the library only calls is not one it defines.
    const auto caller = ReadObject(UnresolvedLibrary());
    ASSERT_TRUE(caller.has_value());
    EXPECT_TRUE(caller->DefinesFunction("TervanTestUnresolvedCaller"));
    // The called function does have an entry in the dynamic symbol table, but an undefined one, so
    // finding the name alone must not be enough.
    EXPECT_FALSE(caller->DefinesFunction("TervanTestSymbolDefinedNowhere"));
}

TEST(ElfSharedObjectTest, TellsWhetherALibrarySearchesItsOwnFolder) {
    const std::string origin = ReadFile(TERVAN_TEST_ORIGIN_LIBRARY_PATH);
    const auto searching = ReadObject(origin);
    ASSERT_TRUE(searching.has_value());
    EXPECT_TRUE(searching->SearchesItsOwnFolder());
    const auto plain = ReadObject(Library());
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->SearchesItsOwnFolder());
}

TEST(ElfSharedObjectTest, NeedsNothingBeyondWhatTheLoaderMaps) {
    // Without the section headers, the symbol table and everything else after the loadable segments.
    std::string bytes = Library();
    bytes.resize(Layout(bytes).loadableEnd);
    // Zero in these fields means that the file has no section headers; the old offset would point
    // into the part just cut off.
    Put<uint64_t>(bytes, offsetof(Elf64_Ehdr, e_shoff), 0);
    Put<uint16_t>(bytes, offsetof(Elf64_Ehdr, e_shnum), 0);
    Put<uint16_t>(bytes, offsetof(Elf64_Ehdr, e_shstrndx), 0);
    const auto object = ReadObject(bytes);
    ASSERT_TRUE(object.has_value());
    EXPECT_TRUE(object->DefinesFunction("TervanTestLibraryAnswer"));
}

// The bytes the loader reads run to the end of the last loadable segment, or of the program headers where they lie
// further on; nothing appended counts.
TEST(ElfSharedObjectTest, CountsTheBytesTheLoaderReadsFromTheStartOfTheFile) {
    const size_t loadableEnd = Layout(Library()).loadableEnd;
    const auto phdrsAtTheEnd = [](std::string bytes) {
        const auto header = Get<Elf64_Ehdr>(bytes, 0);
        const std::string table = bytes.substr(header.e_phoff, header.e_phnum * sizeof(Elf64_Phdr));
        // The table is appended at the old end of the file, so that size becomes its offset. The
        // original headers stay where they were but are no longer referred to.
        Put<uint64_t>(bytes, offsetof(Elf64_Ehdr, e_phoff), bytes.size());
        return bytes + table;
    };
    const struct {
        const char* what;
        std::string bytes;
        size_t loaded;
    } cases[] = {
        {"as built", Library(), loadableEnd},
        {"with a mebibyte appended", Library() + std::string(1 << 20, '\x5a'), loadableEnd},
        {"cut at the end of its loadable segments", Library().substr(0, loadableEnd), loadableEnd},
        {"with its program headers moved to the end", phdrsAtTheEnd(Library()),
         Library().size() + Get<Elf64_Ehdr>(Library(), 0).e_phnum * sizeof(Elf64_Phdr)},
    };
    // Without bytes after the last loadable segment, the cut would remove nothing and the count
    // could not be told from the file's size.
    ASSERT_LT(loadableEnd, Library().size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto object = ReadObject(c.bytes);
        ASSERT_TRUE(object.has_value());
        EXPECT_EQ(object->LoadedFileBytes(), c.loaded);
    }
}

// `apply` gets its own copy of an intact library and returns the damaged one, so cases do not
// build on each other.
struct Corruption {
    const char* what;
    std::function<std::string(std::string)> apply;
};

// Files the loader must not be given: not a shared object of this machine, or a loadable segment past the end.
const Corruption kRefused[] = {
    {"empty", [](std::string) { return std::string(); }},
    {"cut inside the header", [](std::string bytes) { return bytes.substr(0, sizeof(Elf64_Ehdr) - 1); }},
    {"cut inside the program headers",
     [](std::string bytes) { return bytes.substr(0, Get<Elf64_Ehdr>(bytes, 0).e_phoff + sizeof(Elf64_Phdr)); }},
    {"cut inside the loadable segments",
     [](std::string bytes) { return bytes.substr(0, Layout(bytes).loadableEnd - 1); }},
    {"not ELF", [](std::string bytes) { return bytes.replace(1, 3, "ELG"); }},
    {"32-bit", [](std::string bytes) { return bytes.replace(EI_CLASS, 1, 1, char{ELFCLASS32}); }},
    {"big-endian", [](std::string bytes) { return bytes.replace(EI_DATA, 1, 1, char{ELFDATA2MSB}); }},
    {"another machine's",
     [](std::string bytes) {
         Put<uint16_t>(bytes, offsetof(Elf64_Ehdr, e_machine), EM_AARCH64);
         return bytes;
     }},
    {"an executable",
     [](std::string bytes) {
         Put<uint16_t>(bytes, offsetof(Elf64_Ehdr, e_type), ET_EXEC);
         return bytes;
     }},
    {"program headers of another size",
     [](std::string bytes) {
         // 64 instead of 56, so stepping by the stated size would land off the real headers.
         Put<uint16_t>(bytes, offsetof(Elf64_Ehdr, e_phentsize), sizeof(Elf64_Phdr) + 8);
         return bytes;
     }},
    {"program headers past the end",
     [](std::string bytes) {
         // Chosen so that offset plus size wraps: one 56-byte header would seem to end at byte 47,
         // well inside the file.
         Put<uint64_t>(bytes, offsetof(Elf64_Ehdr, e_phoff), UINT64_MAX - 8);
         return bytes;
     }},
    {"a loadable segment past the end",
     [](std::string bytes) {
         const size_t at = Layout(bytes).loads.back();
         // Adding a file size above 16 wraps past zero, so a check on the plain sum would accept
         // this segment.
         Put<uint64_t>(bytes, at + offsetof(Elf64_Phdr, p_offset), UINT64_MAX - 16);
         return bytes;
     }},
    {"a loadable segment longer in the file than in memory",
     [](std::string bytes) {
         const size_t at = Layout(bytes).loads.front();
         Put<uint64_t>(bytes, at + offsetof(Elf64_Phdr, p_memsz), 1);
         return bytes;
     }},
    {"no dynamic section",
     [](std::string bytes) {
         Put<uint32_t>(bytes, Layout(bytes).dynamicHeader + offsetof(Elf64_Phdr, p_type), PT_NULL);
         return bytes;
     }},
    {"the dynamic section past the end",
     [](std::string bytes) {
         // The section does not start at offset 0, so a length equal to the whole file carries its
         // end past the last byte.
         Put<uint64_t>(bytes, Layout(bytes).dynamicHeader + offsetof(Elf64_Phdr, p_filesz), bytes.size());
         return bytes;
     }},
    {"no hash table",
     [](std::string bytes) {
         const Layout layout(bytes);
         for (const int64_t tag : {DT_GNU_HASH, DT_HASH}) {
             if (layout.entries.contains(tag)) {
                 // Renamed rather than set to DT_NULL, which would end the dynamic section early
                 // and hide the entries after it as well.
                 Put<int64_t>(bytes, layout.entries.at(tag), DT_DEBUG);
             }
         }
         return bytes;
     }},
    {"a symbol table outside the segments",
     [](std::string bytes) { return WithEntry(bytes, DT_SYMTAB, uint64_t{1} << 40); }},
    {"a string table past the end", [](std::string bytes) { return WithEntry(bytes, DT_STRSZ, UINT64_MAX - 64); }},
    {"symbols of another size", [](std::string bytes) { return WithEntry(bytes, DT_SYMENT, 16); }},
};

TEST(ElfSharedObjectTest, RefusesWhatTheLoaderMustNotMap) {
    for (const Corruption& corruption : kRefused) {
        SCOPED_TRACE(corruption.what);
        EXPECT_FALSE(ReadObject(corruption.apply(Library())).has_value());
    }
}

// Hash tables that lie: the file is read, but nothing is found and nothing outside it is read.
const Corruption kLyingHashTables[] = {
    {"buckets past the end",
     [](std::string bytes) {
         // A GNU hash table opens with its bucket count; this one asks for about 16 GiB of
         // buckets.
         Put<uint32_t>(bytes, Layout(bytes).hash, UINT32_MAX);
         return bytes;
     }},
    {"a filter past the end",
     [](std::string bytes) {
         // The third word counts the 64-bit words of the Bloom filter that lies between the header
         // and the buckets.
         Put<uint32_t>(bytes, Layout(bytes).hash + 8, UINT32_MAX);
         return bytes;
     }},
    {"no buckets",
     [](std::string bytes) {
         // A name's bucket is its hash modulo this count, so zero has to be caught before the
         // division.
         Put<uint32_t>(bytes, Layout(bytes).hash, 0);
         return bytes;
     }},
    {"hashed symbols beyond the table",
     [](std::string bytes) {
         // The second word is the index of the first hashed symbol; every real symbol index now
         // lies below it.
         Put<uint32_t>(bytes, Layout(bytes).hash + 4, UINT32_MAX);
         return bytes;
     }},
    {"names past the string table", [](std::string bytes) { return WithEntry(bytes, DT_STRSZ, 1); }},
};

TEST(ElfSharedObjectTest, LyingHashTablesFindNothing) {
    for (const Corruption& corruption : kLyingHashTables) {
        SCOPED_TRACE(corruption.what);
        // Kept in a named string because the object is still queried after it has been read.
        const std::string bytes = corruption.apply(Library());
        const auto object = ReadObject(bytes);
        ASSERT_TRUE(object.has_value());
        EXPECT_FALSE(object->DefinesFunction("TervanTestLibraryAnswer"));
    }
}

// Bytes changed at random where the reader looks (headers, dynamic section, hash table), and cuts at random lengths:
// whatever the reader concludes, it reads nothing outside the file.
TEST(ElfSharedObjectTest, RandomCorruptionsNeverReadOutsideTheFile) {
    // The fixed seed makes each run damage the same bytes, so a failure can be repeated.
    std::mt19937_64 random(20240611);
    for (const std::string* library : {&Library(), &SysvLibrary()}) {
        const Layout layout(*library);
        // Start and length of each region: 512 bytes for the header and eight program headers, 384
        // for 24 dynamic entries, and the first 64 of the hash table. They come from the intact
        // library, since damaged bytes could not be laid out.
        const size_t regions[][2] = {{0, sizeof(Elf64_Ehdr) + 8 * sizeof(Elf64_Phdr)},
                                     {layout.dynamic, 24 * sizeof(Elf64_Dyn)},
                                     {layout.hash, 64}};
        for (int round = 0; round < 1500; ++round) {
            std::string bytes = *library;
            const int changes = 1 + static_cast<int>(random() % 4);
            for (int change = 0; change < changes; ++change) {
                const auto& region = regions[random() % std::size(regions)];
                const size_t at = region[0] + random() % region[1];
                // A region has a fixed length and may reach past the end of the file.
                if (at < bytes.size()) {
                    bytes[at] = static_cast<char>(random());
                }
            }
            if (random() % 4 == 0) {
                // The added one lets the length run from zero up to the full size, so an empty
                // file and an uncut one can both come up.
                bytes.resize(random() % (bytes.size() + 1));
            }
            const auto object = ReadObject(bytes);
            // Answers are ignored, as either may be right for damaged bytes. The check is in
            // `ReadObject`, whose callback fails the test on a read outside the file.
            if (object) {
                object->DefinesFunction("TervanTestLibraryAnswer");
                object->DefinesFunction("TervanNoSuchSymbol");
                object->SearchesItsOwnFolder();
            }
        }
    }
}

} // namespace
