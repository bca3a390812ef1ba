#include "support/TempDirectory.h"
#include "tervan_base/platform/DynamicLibrary.h"
#include "tervan_base/TervanException.h"
#include "tervan_base/Utilities.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Exported from the test program (linked with its symbols exported) for lookups on the program itself.
extern "C" __attribute__((visibility("default"))) int TervanDynamicLibraryTestExport() {
    return 7;
}

namespace {

using Tervan::DynamicLibrary;
using Tervan::TervanException;
namespace fs = std::filesystem;

const fs::path kTestLibrary = TERVAN_TEST_LIBRARY_PATH;
const fs::path kUnresolvedLibrary = TERVAN_TEST_UNRESOLVED_LIBRARY_PATH;

using AnswerFunction = int (*)();

// Whether the platform's loader still holds the file, asked without loading it.
bool IsLoaded(const fs::path& file) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

int CallAnswer(const DynamicLibrary& library, const char* name) {
    const auto function = reinterpret_cast<AnswerFunction>(library.GetSymbol(name));
    EXPECT_NE(function, nullptr) << name;
    return function == nullptr ? -1 : function();
}

// The message of the TervanException thrown while loading `file`, or "no exception".
std::string LoadFailure(const fs::path& file, std::span<const std::string_view> requiredFunctions = {}) {
    try {
        DynamicLibrary library(file, requiredFunctions);
    } catch (const TervanException& error) {
        return error.what();
    }
    return "no exception";
}

TEST(DynamicLibraryTest, LoadsALibraryAndFindsItsSymbols) {
    ASSERT_FALSE(IsLoaded(kTestLibrary));
    {
        DynamicLibrary library(kTestLibrary);
        EXPECT_TRUE(IsLoaded(kTestLibrary));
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

// A library that finds its dependency beside itself loads as it would by its own path.
TEST(DynamicLibraryTest, ALibraryFindsTheDependenciesInItsOwnFolder) {
    const DynamicLibrary library(TERVAN_TEST_ORIGIN_LIBRARY_PATH);
    EXPECT_EQ(CallAnswer(library, "TervanTestOriginAnswer"), 45);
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
    // The same file twice is one library.
    const DynamicLibrary again(copies.front());
    EXPECT_EQ(again.GetSymbol("TervanTestLibraryAnswer"), loaded.front()->GetSymbol("TervanTestLibraryAnswer"));
}

TEST(DynamicLibraryTest, FailuresNameExactlyTheRequestedPath) {
    TestSupport::TempDirectory directory;
    const fs::path notElf = directory / "plugin.so";
    std::ofstream(notElf) << "not a shared library\n";
    // A library still being copied: the loader would map pages past its end.
    const fs::path cut = directory / "cut.so";
    fs::copy_file(kTestLibrary, cut);
    fs::resize_file(cut, fs::file_size(cut) / 3);
    const struct {
        const char* what;
        fs::path file;
    } cases[] = {
        {"missing file", directory / "absent" / ".." / "missing.so"},
        {"not an ELF file", notElf},
        {"cut short", cut},
        {"a directory", directory.Path()},
        {"unresolvable symbol", kUnresolvedLibrary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoadFailure(c.file), "Unable to load library: " + c.file.string());
    }
    EXPECT_FALSE(IsLoaded(kUnresolvedLibrary));
    // A path with a zero character fails, though cut there it names a library; the message can show only that part.
    EXPECT_EQ(LoadFailure(fs::path(kTestLibrary.native() + std::string("\0.txt", 5))),
              "Unable to load library: " + kTestLibrary.string());
    EXPECT_FALSE(IsLoaded(kTestLibrary));
}

} // namespace
