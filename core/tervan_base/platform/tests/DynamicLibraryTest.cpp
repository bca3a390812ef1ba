#include "support/ElfTestSupport.h"
#include "support/SettledFile.h"
#include "support/TempDirectory.h"
#include "tervan_base/Utilities.h"
#include "tervan_base/platform/DynamicLibrary.h"
#include "tervan_base/platform/detail/FileTimesSettled.h"
#include "tervan_base/platform/detail/PrivateCopyHook.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Exported from the test program (linked with its symbols exported) for lookups on the program itself.
extern "C" __attribute__((visibility("default"))) int TervanDynamicLibraryTestExport() {
    return 7;
}

namespace {

using Tervan::DynamicLibrary;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kTestLibrary = TERVAN_TEST_LIBRARY_PATH;
const fs::path kUnresolvedLibrary = TERVAN_TEST_UNRESOLVED_LIBRARY_PATH;

using AnswerFunction = int (*)();

// The files this process maps, as /proc/self/maps names them.
std::vector<std::string> MappedFiles() {
    std::vector<std::string> files;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // Address range, permissions, offset, device and inode, then the name.
        std::istringstream fields(line);
        std::string skipped;
        for (int field = 0; field < 5; ++field) {
            fields >> skipped;
        }
        std::string name;
        std::getline(fields >> std::ws, name);
        files.push_back(name);
    }
    return files;
}

// How many loaded libraries run from a private copy of `file`.
size_t MappedCopies(const fs::path& file) {
    const std::string copy = "/memfd:" + file.filename().string() + " (deleted)";
    // Each library maps several segments of its copy; the copy's name does not tell copies apart, their inodes do.
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> inodes;
    for (std::string line; std::getline(maps, line);) {
        if (line.ends_with(" " + copy)) {
            std::istringstream fields(line);
            std::string range, permissions, offset, device, inode;
            fields >> range >> permissions >> offset >> device >> inode;
            inodes.insert(device + " " + inode);
        }
    }
    return inodes.size();
}

// Whether the process maps the file itself.
bool MapsTheFile(const fs::path& file) {
    const auto files = MappedFiles();
    return std::find(files.begin(), files.end(), fs::absolute(file).string()) != files.end();
}

// Whether the platform's loader holds the library, from a copy or from the file.
bool IsLoaded(const fs::path& file) {
    return MappedCopies(file) > 0 || MapsTheFile(file);
}

std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The library with its last loadable segment's file part (and memory size) stretched to end at `end` in the file.
std::string WithLastSegmentEndingAt(std::string bytes, uint64_t end) {
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    size_t last = 0;
    for (size_t index = 0; index < header.e_phnum; ++index) {
        const size_t at = header.e_phoff + index * sizeof(Elf64_Phdr);
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + at, sizeof segment);
        if (segment.p_type == PT_LOAD) {
            last = at;
        }
    }
    Elf64_Phdr segment;
    std::memcpy(&segment, bytes.data() + last, sizeof segment);
    segment.p_filesz = end - segment.p_offset;
    segment.p_memsz = std::max(segment.p_memsz, segment.p_filesz);
    std::memcpy(bytes.data() + last, &segment, sizeof segment);
    return bytes;
}

int CallAnswer(const DynamicLibrary& library, const char* name) {
    const auto function = reinterpret_cast<AnswerFunction>(library.GetSymbol(name));
    EXPECT_NE(function, nullptr) << name;
    return function == nullptr ? -1 : function();
}

// The message of the LoadError thrown while loading `file`, or "no exception".
std::string LoadFailure(const fs::path& file, std::span<const std::string_view> requiredFunctions = {}) {
    try {
        DynamicLibrary library(file, requiredFunctions);
    } catch (const DynamicLibrary::LoadError& error) {
        return error.what();
    }
    return "no exception";
}

// The reason given for refusing `file`, or "no exception".
std::string LoadFailureReason(const fs::path& file, std::span<const std::string_view> requiredFunctions = {}) {
    try {
        DynamicLibrary library(file, requiredFunctions);
    } catch (const DynamicLibrary::LoadError& error) {
        return error.Reason();
    }
    return "no exception";
}

TEST(DynamicLibraryTest, LoadsALibraryAndFindsItsSymbols) {
    ASSERT_FALSE(IsLoaded(kTestLibrary));
    {
        DynamicLibrary library(kTestLibrary);
        EXPECT_EQ(MappedCopies(kTestLibrary), 1u);
        EXPECT_FALSE(MapsTheFile(kTestLibrary));
        EXPECT_FALSE(library.IsMappedFromItsFile());
        EXPECT_EQ(CallAnswer(library, "TervanTestLibraryAnswer"), 42);

        // An absent name is a null result and leaves the library usable.
        EXPECT_EQ(library.GetSymbol("TervanNoSuchSymbol"), nullptr);
        EXPECT_TRUE(IsLoaded(kTestLibrary));
        EXPECT_EQ(CallAnswer(library, "TervanTestLibraryAnswer"), 42);
    }
    EXPECT_FALSE(IsLoaded(kTestLibrary));
}

TEST(DynamicLibraryTest, OnlyTheLastHolderOfTheHandleUnloads) {
    auto first = std::make_unique<DynamicLibrary>(kTestLibrary);
    DynamicLibrary second(std::move(*first));
    EXPECT_EQ(first->GetSymbol("TervanTestLibraryAnswer"), nullptr);
    first.reset();
    ASSERT_TRUE(IsLoaded(kTestLibrary));
    EXPECT_EQ(CallAnswer(second, "TervanTestLibraryAnswer"), 42);

    // Assignment hands the handle on and unloads what the target held before.
    DynamicLibrary third(Tervan::Utilities::GetRunningProcessPath());
    third = std::move(second);
    {
        DynamicLibrary movedFrom(std::move(second));
        EXPECT_EQ(movedFrom.GetSymbol("TervanTestLibraryAnswer"), nullptr);
    }
    EXPECT_TRUE(IsLoaded(kTestLibrary));
    EXPECT_EQ(CallAnswer(third, "TervanTestLibraryAnswer"), 42);

    third = DynamicLibrary(Tervan::Utilities::GetRunningProcessPath());
    EXPECT_FALSE(IsLoaded(kTestLibrary));
}

TEST(DynamicLibraryTest, TheRunningProgramsOwnPathOpensTheProgram) {
    DynamicLibrary program(Tervan::Utilities::GetRunningProcessPath());
    EXPECT_EQ(program.GetSymbol("TervanDynamicLibraryTestExport"),
              reinterpret_cast<void*>(&TervanDynamicLibraryTestExport));
    EXPECT_EQ(CallAnswer(program, "TervanDynamicLibraryTestExport"), 7);
    EXPECT_EQ(program.GetSymbol("TervanNoSuchSymbol"), nullptr);
}

// Only the exact text names the program; any other spelling is opened as a file, and an executable file is not a
// library the platform's loader opens.
TEST(DynamicLibraryTest, AnotherSpellingOfTheProgramsPathIsOpenedAsAFile) {
    const fs::path self = Tervan::Utilities::GetRunningProcessPath();
    TestSupport::TempDirectory directory;
    const fs::path link = directory / "program-link";
    fs::create_symlink(self, link);
    for (const fs::path& spelling : {self.parent_path() / "." / self.filename(), link}) {
        EXPECT_EQ(LoadFailure(spelling), "Unable to load library: " + spelling.string());
    }
}

TEST(DynamicLibraryTest, LoadsOnlyLibrariesThatDefineTheRequiredFunctionsThemselves) {
    const std::string_view answer[] = {"TervanTestLibraryAnswer"};
    EXPECT_EQ(CallAnswer(DynamicLibrary(kTestLibrary, answer), "TervanTestLibraryAnswer"), 42);
    const std::string_view missing[] = {"TervanTestLibraryAnswer", "TervanNoSuchSymbol"};
    EXPECT_EQ(LoadFailure(kTestLibrary, missing), "Unable to load library: " + kTestLibrary.string());
    EXPECT_FALSE(IsLoaded(kTestLibrary));
    // The program itself is taken as it is.
    EXPECT_NO_THROW(DynamicLibrary(Tervan::Utilities::GetRunningProcessPath(), missing));
}

// A library that finds its dependency beside itself loads by its own path, from the file itself.
TEST(DynamicLibraryTest, ALibraryFindsTheDependenciesInItsOwnFolder) {
    const DynamicLibrary library(TERVAN_TEST_ORIGIN_LIBRARY_PATH);
    EXPECT_EQ(CallAnswer(library, "TervanTestOriginAnswer"), 45);
    EXPECT_TRUE(library.IsMappedFromItsFile());
    EXPECT_TRUE(MapsTheFile(TERVAN_TEST_ORIGIN_LIBRARY_PATH));
}

// The loaded code is a sealed copy: writing over the file, cutting it short or removing it changes nothing that runs,
// and loading the file again takes what it holds then.
TEST(DynamicLibraryTest, ChangingTheFileNeverReachesTheLoadedCode) {
    TestSupport::TempDirectory directory;
    const fs::path file = directory / "plugin.so";
    fs::copy_file(kTestLibrary, file);
    const DynamicLibrary library(file);
    const auto answer = reinterpret_cast<AnswerFunction>(library.GetSymbol("TervanTestLibraryAnswer"));
    ASSERT_NE(answer, nullptr);

    // In place, as a copy over it or a linker writing its output does it; the System V build answers the same, so
    // the old code is told by its address.
    {
        std::ifstream other(TERVAN_TEST_SYSV_LIBRARY_PATH, std::ios::binary);
        std::ofstream target(file, std::ios::binary | std::ios::trunc);
        target << other.rdbuf();
    }
    EXPECT_EQ(answer(), 42);
    fs::resize_file(file, 100);
    EXPECT_EQ(answer(), 42);
    fs::remove(file);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(library.GetSymbol("TervanTestLibraryAnswer"), reinterpret_cast<void*>(answer));

    fs::copy_file(TERVAN_TEST_SYSV_LIBRARY_PATH, file);
    const DynamicLibrary rebuilt(file);
    EXPECT_NE(rebuilt.GetSymbol("TervanTestLibraryAnswer"), reinterpret_cast<void*>(answer));
    EXPECT_EQ(CallAnswer(rebuilt, "TervanTestLibraryAnswer"), 42);
    EXPECT_EQ(MappedCopies(file), 2u);
}

// The loader is given each file through a descriptor of its own: a number once used for a library that is still
// loaded must not make another file load as that library.
TEST(DynamicLibraryTest, EachFileLoadsAsItselfWhateverDescriptorsWereUsedBefore) {
    TestSupport::TempDirectory directory;
    std::vector<fs::path> copies;
    std::vector<std::unique_ptr<DynamicLibrary>> loaded;
    for (int index = 0; index < 4; ++index) {
        copies.push_back(directory / ("copy" + std::to_string(index) + ".so"));
        fs::copy_file(kTestLibrary, copies.back());
        loaded.push_back(std::make_unique<DynamicLibrary>(copies.back()));
        EXPECT_EQ(CallAnswer(*loaded.back(), "TervanTestLibraryAnswer"), 42);
        for (size_t earlier = 0; earlier + 1 < loaded.size(); ++earlier) {
            EXPECT_NE(loaded[earlier]->GetSymbol("TervanTestLibraryAnswer"),
                      loaded.back()->GetSymbol("TervanTestLibraryAnswer"));
        }
    }
    for (const fs::path& copy : copies) {
        EXPECT_EQ(MappedCopies(copy), 1u) << copy;
    }
}

// A file in the state a loaded copy was made from is that library; any change to the file, or another file renamed
// over it, loads a new copy.
TEST(DynamicLibraryTest, AFileInTheStateALoadedCopyWasMadeFromIsThatLibrary) {
    TestSupport::TempDirectory directory;
    const fs::path file = directory / "plugin.so";
    const auto rewrite = [&file] {
        const std::string bytes = ReadBytes(file);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    };
    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"its modification time set", [&file] { fs::last_write_time(file, fs::last_write_time(file) - 1h); }},
        {"rewritten in place with the same bytes", rewrite},
        {"its permissions changed (status-change time only)",
         [&file] { fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add); }},
        {"a copy renamed over it",
         [&file] {
             fs::copy_file(file, file.string() + ".new");
             fs::rename(file.string() + ".new", file);
         }},
    };
    fs::copy_file(kTestLibrary, file);
    ASSERT_TRUE(TestSupport::WaitUntilFileTimesSettle(file));
    std::vector<std::unique_ptr<DynamicLibrary>> held;
    held.push_back(std::make_unique<DynamicLibrary>(file));
    const void* first = held.back()->GetSymbol("TervanTestLibraryAnswer");
    for (int load = 0; load < 20; ++load) {
        const DynamicLibrary again(file);
        EXPECT_EQ(again.GetSymbol("TervanTestLibraryAnswer"), first);
    }
    EXPECT_EQ(MappedCopies(file), 1u);
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        change.change();
        ASSERT_TRUE(TestSupport::WaitUntilFileTimesSettle(file));
        held.push_back(std::make_unique<DynamicLibrary>(file));
        EXPECT_EQ(CallAnswer(*held.back(), "TervanTestLibraryAnswer"), 42);
        EXPECT_EQ(MappedCopies(file), held.size());
        const DynamicLibrary again(file);
        EXPECT_EQ(again.GetSymbol("TervanTestLibraryAnswer"), held.back()->GetSymbol("TervanTestLibraryAnswer"));
    }
    // Once no copy is loaded, the file loads anew.
    held.clear();
    EXPECT_EQ(MappedCopies(file), 0u);
    EXPECT_EQ(CallAnswer(DynamicLibrary(file), "TervanTestLibraryAnswer"), 42);
}

// A file whose times the clock has not passed yet may still be written with the same times: it is copied at each load
// until they settle.
TEST(DynamicLibraryTest, AFileWhoseTimesLieAheadIsCopiedAtEachLoad) {
    TestSupport::TempDirectory directory;
    const fs::path file = directory / "plugin.so";
    fs::copy_file(kTestLibrary, file);
    fs::last_write_time(file, fs::file_time_type::clock::now() + 1h);
    const DynamicLibrary first(file);
    const DynamicLibrary second(file);
    EXPECT_NE(first.GetSymbol("TervanTestLibraryAnswer"), second.GetSymbol("TervanTestLibraryAnswer"));
    EXPECT_EQ(MappedCopies(file), 2u);

    fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
    ASSERT_TRUE(TestSupport::WaitUntilFileTimesSettle(file));
    const DynamicLibrary settled(file);
    const DynamicLibrary again(file);
    EXPECT_EQ(settled.GetSymbol("TervanTestLibraryAnswer"), again.GetSymbol("TervanTestLibraryAnswer"));
    EXPECT_EQ(MappedCopies(file), 3u);
}

// File times count as settled once the coarse clock read before the file has passed both of them, and a whole second
// past them where both are whole seconds, as a file system without fractions keeps them.
TEST(DynamicLibraryTest, FileTimesSettleOnceTheClockHasPassedThemByAWholeSecondWhereBothAreWhole) {
    const auto at = [](time_t seconds, long nanoseconds) { return timespec{seconds, nanoseconds}; };
    const struct {
        const char* what;
        timespec modified;
        timespec changed;
        timespec clock;
        bool settled;
    } cases[] = {
        {"both a tick before the clock", at(100, 996'000'000), at(100, 997'000'000), at(101, 1'000'000), true},
        {"the status change at the clock's tick", at(100, 996'000'000), at(101, 1'000'000), at(101, 1'000'000), false},
        {"the modification after the clock", at(101, 5'000'000), at(100, 0), at(101, 1'000'000), false},
        {"whole seconds, the clock within their second", at(100, 0), at(100, 0), at(100, 900'000'000), false},
        {"whole seconds, the clock at the next second", at(100, 0), at(100, 0), at(101, 0), false},
        {"whole seconds, the clock past the next second", at(100, 0), at(100, 0), at(101, 1), true},
        {"one whole, one with a fraction", at(100, 0), at(100, 5), at(100, 900'000'000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat status {};
        status.st_mtim = c.modified;
        status.st_ctim = c.changed;
        EXPECT_EQ(Tervan::Detail::FileTimesSettled(status, c.clock), c.settled);
    }
}

// Set by the test below for the loader's hook: whether to wait there, whether the file's times had settled already
// when it was reached, and how many private copies were begun.
bool gWaitForTheClock = false;
bool gSettledAtTheHook = false;
int gCopiesBegun = 0;

// Waits until the coarse clock has passed the times of the file being loaded, so that any later write would change
// them; notes whether it had before the wait.
void WaitUntilTheClockPassesTheFileTimes(int file) {
    ++gCopiesBegun;
    if (!gWaitForTheClock) {
        return;
    }
    const auto settled = [file] {
        struct stat status {};
        timespec now{};
        return ::fstat(file, &status) == 0 && ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
               Tervan::Detail::FileTimesSettled(status, now);
    };
    gSettledAtTheHook = settled();
    while (!settled()) {
        std::this_thread::sleep_for(100us);
    }
}

// A file written in the tick the loader reads it in could be written again within that tick after the copy read its
// bytes, leaving the same times: the copy stands for the file only when its times had settled before the file was
// read, however long the copy took.
TEST(DynamicLibraryTest, ACopyStandsForItsFileOnlyWhenItsTimesHadSettledBeforeTheFileWasRead) {
    TestSupport::TempDirectory directory;
    const fs::path file = directory / "plugin.so";
    const std::string bytes = ReadBytes(kTestLibrary);
    Tervan::Detail::SetBeforePrivateCopyHook(&WaitUntilTheClockPassesTheFileTimes);
    bool tested = false;
    // The clock may tick between the write and the load: that load shows nothing, and the next one is tried.
    for (int attempt = 0; attempt < 50 && !tested; ++attempt) {
        WriteBytes(file, bytes);
        gCopiesBegun = 0;
        gWaitForTheClock = true;
        const DynamicLibrary first(file);
        gWaitForTheClock = false;
        if (gSettledAtTheHook) {
            continue;
        }
        tested = true;
        // Settled only during the copy: the second load copies the file again, and that copy stands for it.
        const DynamicLibrary second(file);
        const DynamicLibrary third(file);
        EXPECT_EQ(gCopiesBegun, 2);
        EXPECT_NE(first.GetSymbol("TervanTestLibraryAnswer"), second.GetSymbol("TervanTestLibraryAnswer"));
        EXPECT_EQ(second.GetSymbol("TervanTestLibraryAnswer"), third.GetSymbol("TervanTestLibraryAnswer"));
    }
    Tervan::Detail::SetBeforePrivateCopyHook(nullptr);
    EXPECT_TRUE(tested) << "the clock ticked between every write and its load";
}

// The copy holds what the loader maps and no more, however much follows it in the file, and it is sealed: the
// library sees its copy through the path the loader was given.
TEST(DynamicLibraryTest, APrivateCopyHoldsOnlyWhatTheLoaderMapsAndIsSealed) {
    TestSupport::TempDirectory directory;
    const fs::path file = directory / "probe.so";
    fs::copy_file(TERVAN_TEST_COPY_PROBE_PATH, file);
    const uint64_t loadable = TestSupport::LoadableEnd(ReadBytes(file));
    ASSERT_LT(loadable, fs::file_size(file));
    // Followed by a hole of a gibibyte, as a file with data appended that takes no room on the disk.
    fs::resize_file(file, fs::file_size(file) + (uint64_t{1} << 30));
    const DynamicLibrary probe(file);
    const auto seals = reinterpret_cast<int (*)()>(probe.GetSymbol("TervanTestCopySeals"));
    const auto size = reinterpret_cast<long long (*)()>(probe.GetSymbol("TervanTestCopySize"));
    ASSERT_TRUE(seals != nullptr && size != nullptr);
    EXPECT_EQ(seals(), F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    EXPECT_EQ(size(), static_cast<long long>(loadable));
}

// A library whose loadable segments reach past the limit is refused without being copied; one that reaches it loads.
TEST(DynamicLibraryTest, ALibraryThatWouldMapMoreThanTheLimitIsRefused) {
    TestSupport::TempDirectory directory;
    const std::string library = ReadBytes(kTestLibrary);
    constexpr uint64_t kLimit = DynamicLibrary::kMaxPrivateCopyBytes;
    const struct {
        const char* what;
        uint64_t loadable;
        std::string reason;
    } cases[] = {
        {"one byte past the limit", kLimit + 1,
         "the loader would map 67108865 of its 67108865 bytes (64.0 MiB), more than the 67108864 bytes (64.0 MiB) a "
         "private copy may take"},
        {"at the limit", kLimit, "no exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last loadable segment stretched to end there, over a hole.
        const fs::path file = directory / (std::string(c.what) + ".so");
        WriteBytes(file, WithLastSegmentEndingAt(library, c.loadable));
        fs::resize_file(file, c.loadable);
        EXPECT_EQ(LoadFailureReason(file), c.reason);
    }
}

// Set by the test below for the loader's hook: the file to rewrite, and what to write into it.
fs::path gRewrittenFile;
std::string gRewrittenBytes;

void RewriteBetweenCheckAndCopy(int) {
    const uint64_t size = fs::file_size(gRewrittenFile);
    std::ofstream(gRewrittenFile, std::ios::binary | std::ios::trunc) << gRewrittenBytes;
    fs::resize_file(gRewrittenFile, std::max<uint64_t>(size, gRewrittenBytes.size()));
}

// A file rewritten after it was checked and before it was copied: the copy is checked again before the loader maps
// it, and refused for what it holds then.
TEST(DynamicLibraryTest, TheCopyIsCheckedAgainBeforeTheLoaderMapsIt) {
    TestSupport::TempDirectory directory;
    gRewrittenFile = directory / "plugin.so";
    // A library that loads, but lacks the function asked for; its loadable part fits in the copy.
    gRewrittenBytes = ReadBytes(TERVAN_TEST_ORIGIN_HELPER_PATH);
    ASSERT_LE(TestSupport::LoadableEnd(gRewrittenBytes), TestSupport::LoadableEnd(ReadBytes(kTestLibrary)));
    fs::copy_file(kTestLibrary, gRewrittenFile);
    Tervan::Detail::SetBeforePrivateCopyHook(&RewriteBetweenCheckAndCopy);
    const std::string_view answer[] = {"TervanTestLibraryAnswer"};
    const std::string reason = LoadFailureReason(gRewrittenFile, answer);
    Tervan::Detail::SetBeforePrivateCopyHook(nullptr);
    EXPECT_EQ(reason,
              "the file changed while it was copied: does not define the function TervanTestLibraryAnswer "
              "itself");
    EXPECT_EQ(MappedCopies(gRewrittenFile), 0u);
}

// A library that finds its dependency beside itself runs from its file; a new build renamed over it while the old one
// stays loaded loads as the new build, through another spelling of the same path, and an unchanged file is the
// library loaded from it.
TEST(DynamicLibraryTest, ALibraryRunFromItsFileLoadsTheBuildRenamedOverIt) {
    TestSupport::TempDirectory directory;
    const fs::path helper = TERVAN_TEST_ORIGIN_HELPER_PATH;
    fs::copy_file(helper, directory / helper.filename());
    const fs::path file = directory / "plugin.so";
    const auto renameOver = [&file](const fs::path& build) {
        fs::copy_file(build, file.string() + ".new");
        fs::rename(file.string() + ".new", file);
    };
    fs::copy_file(TERVAN_TEST_ORIGIN_LIBRARY_PATH, file);
    const DynamicLibrary first(file);
    EXPECT_EQ(CallAnswer(first, "TervanTestOriginAnswer"), 45);

    renameOver(TERVAN_TEST_ORIGIN_REBUILT_PATH);
    const DynamicLibrary second(file);
    EXPECT_TRUE(second.IsMappedFromItsFile());
    EXPECT_EQ(CallAnswer(second, "TervanTestOriginAnswer"), 46);
    EXPECT_EQ(CallAnswer(first, "TervanTestOriginAnswer"), 45);
    const DynamicLibrary unchanged(file);
    EXPECT_EQ(unchanged.GetSymbol("TervanTestOriginAnswer"), second.GetSymbol("TervanTestOriginAnswer"));

    // The first build again, as a file of its own: a third library.
    renameOver(TERVAN_TEST_ORIGIN_LIBRARY_PATH);
    const DynamicLibrary third(file);
    EXPECT_EQ(CallAnswer(third, "TervanTestOriginAnswer"), 45);
    EXPECT_NE(third.GetSymbol("TervanTestOriginAnswer"), first.GetSymbol("TervanTestOriginAnswer"));
}

TEST(DynamicLibraryTest, FailuresNameExactlyTheRequestedPathAndSayWhy) {
    TestSupport::TempDirectory directory;
    const fs::path notElf = directory / "plugin.so";
    std::ofstream(notElf) << "not a shared library\n";
    // A library still being copied: the loader would map pages past its end.
    const fs::path cut = directory / "cut.so";
    fs::copy_file(kTestLibrary, cut);
    fs::resize_file(cut, fs::file_size(cut) / 3);
    const std::string_view missing[] = {"TervanTestLibraryAnswer", "TervanNoSuchSymbol"};
    const struct {
        const char* what;
        fs::path file;
        std::span<const std::string_view> requiredFunctions;
        std::string reason;
    } cases[] = {
        {"missing file", directory / "absent" / ".." / "missing.so", {}, "cannot open it: No such file or directory"},
        {"not an ELF file", notElf, {}, "not an ELF file"},
        {"cut short", cut, {}, "a loadable segment reaches past the end of the file (cut short?)"},
        {"a directory", directory.Path(), {}, "not a regular file"},
        {"a function missing", kTestLibrary, missing, "does not define the function TervanNoSuchSymbol itself"},
        {"unresolvable symbol", kUnresolvedLibrary, {}, "undefined symbol: TervanTestSymbolDefinedNowhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoadFailure(c.file, c.requiredFunctions), "Unable to load library: " + c.file.string());
        EXPECT_EQ(LoadFailureReason(c.file, c.requiredFunctions).substr(0, c.reason.size()), c.reason);
    }
    EXPECT_FALSE(IsLoaded(kUnresolvedLibrary));
    // A path with a zero character fails, though cut there it names a library; the message can show only that part.
    EXPECT_EQ(LoadFailure(fs::path(kTestLibrary.native() + std::string("\0.txt", 5))),
              "Unable to load library: " + kTestLibrary.string());
    EXPECT_FALSE(IsLoaded(kTestLibrary));
}

} // namespace
