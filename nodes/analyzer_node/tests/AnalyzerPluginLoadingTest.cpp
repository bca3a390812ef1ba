// Plug-in libraries loaded from a file or a directory: what is loaded, what is skipped (quietly), what is logged, and
// how a load replaces the node's list.
#include "AnalyzerNodeTestSupport.h"

#include "analyzer_node/LoadedAnalyzerPlugin.h"
#include "support/JsonTestSupport.h"
#include "support/LockedStdoutCapture.h"
#include "support/TempDirectory.h"
#include "support/Watchdog.h"
#include "tervan_base/TervanException.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace {

using AnalyzerNodeTestSupport::AnalyzerHarness;
using AnalyzerNodeTestSupport::PluginFile;
using Tervan::Graph::AnalyzerPluginList;
using Tervan::Graph::LoadAnalyzerPlugins;
using Tervan::Graph::LoadedAnalyzerPlugin;
namespace fs = std::filesystem;

std::vector<std::string> NamesOf(const AnalyzerPluginList& list) {
    std::vector<std::string> names;
    for (const auto& plugin : list) {
        names.push_back(plugin->GetName());
    }
    return names;
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

void CopyPlugin(const std::string& name, const fs::path& to) {
    fs::copy_file(PluginFile(name), to);
}

std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// The plug-in's bytes with `size` bytes of the ELF header at `offset` replaced by `value` (little-endian).
std::string Patched(std::string bytes, size_t offset, uint32_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return bytes;
}

// Where the file part of the plug-in's last loadable segment ends: what follows (symbols, debugging data, section
// headers) the loader does not map.
size_t LoadableEnd(const std::string& bytes) {
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    size_t end = 0;
    for (size_t index = 0; index < header.e_phnum; ++index) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + index * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD) {
            end = std::max<size_t>(end, segment.p_offset + segment.p_filesz);
        }
    }
    return end;
}

// Files a plug-in folder may hold that must never reach the loader, each made from a good plug-in's bytes.
struct BrokenFile {
    const char* name;
    std::function<std::string(const std::string& good)> make;
};

const BrokenFile kBrokenFiles[] = {
    {"empty", [](const std::string&) { return std::string(); }},
    {"header only", [](const std::string& good) { return good.substr(0, sizeof(Elf64_Ehdr)); }},
    // Still being copied: the loadable segments reach past the end.
    {"a third", [](const std::string& good) { return good.substr(0, LoadableEnd(good) / 3); }},
    {"two thirds", [](const std::string& good) { return good.substr(0, LoadableEnd(good) * 2 / 3); }},
    {"one byte short", [](const std::string& good) { return good.substr(0, LoadableEnd(good) - 1); }},
    {"another machine's",
     [](const std::string& good) { return Patched(good, offsetof(Elf64_Ehdr, e_machine), EM_AARCH64, 2); }},
    {"an executable", [](const std::string& good) { return Patched(good, offsetof(Elf64_Ehdr, e_type), ET_EXEC, 2); }},
    {"32-bit", [](const std::string& good) { return Patched(good, EI_CLASS, ELFCLASS32, 1); }},
    {"big-endian", [](const std::string& good) { return Patched(good, EI_DATA, ELFDATA2MSB, 1); }},
    {"program headers past the end",
     [](const std::string& good) {
         return Patched(good, offsetof(Elf64_Ehdr, e_phoff), static_cast<uint32_t>(good.size()), 4);
     }},
    {"text",
     [](const std::string&) {
         return std::string(
             "\x7f"
             "ELF but not really\n");
     }},
};

TEST(LoadedAnalyzerPluginTest, OpensALibraryAndTakesItsName) {
    const LoadedAnalyzerPlugin plugin(PluginFile("EdgeCounter"));
    EXPECT_EQ(plugin.GetName(), "Edge Counter");
    Analyzer* analyzer = plugin.CreateAnalyzer();
    ASSERT_NE(analyzer, nullptr);
    plugin.DestroyAnalyzer(analyzer);
}

TEST(LoadedAnalyzerPluginTest, RefusesLibrariesThatBreakTheContract) {
    TestSupport::TempDirectory directory;
    std::ofstream(directory / "notes.txt") << "not a library";
    // A library that does not define all three functions itself never reaches the loader.
    for (const char* name : {"MissingExports", "NoEntryPoints", "EntryPointsInDependency"}) {
        TestSupport::ExpectThrows<Tervan::DynamicLibrary::LoadError>(
            [name] { LoadedAnalyzerPlugin plugin(PluginFile(name)); },
            "Unable to load library: " + PluginFile(name).string(), name);
    }
    TestSupport::ExpectThrows<std::runtime_error>([] { LoadedAnalyzerPlugin plugin(PluginFile("NullName")); },
                                                  "Loaded library did not return a valid analyzer name", "name");
    const fs::path text = directory / "notes.txt";
    TestSupport::ExpectThrows<Tervan::DynamicLibrary::LoadError>([&text] { LoadedAnalyzerPlugin plugin(text); },
                                                                 "Unable to load library: " + text.string(), "text");
}

TEST(LoadAnalyzerPluginsTest, AFileNamesOnePluginAndEveryLoadIsLogged) {
    TestSupport::LockedStdoutCapture output;
    EXPECT_EQ(NamesOf(LoadAnalyzerPlugins(PluginFile("EdgeCounterClassic"))),
              std::vector<std::string>{"Edge Counter Classic"});
    const auto lines = output.LinesStartingWith("Analyzer plug-in loaded: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("Analyzer plug-in loaded: " + PluginFile("EdgeCounterClassic").string() + " ["), 0u);
}

TEST(LoadAnalyzerPluginsTest, ADirectoryLoadsItsRegularFilesOnlyAndSkipsTheRestQuietly) {
    TestSupport::Watchdog watchdog;
    TestSupport::TempDirectory directory;
    CopyPlugin("EdgeCounter", directory / "libEdgeCounter.so");
    CopyPlugin("NullAnalyzer", directory / "null-analyzer");
    CopyPlugin("MissingExports", directory / "libMissingExports.so");
    CopyPlugin("NullName", directory / "libNullName.so");
    // A versioned library and its link: both load, as one library.
    CopyPlugin("EdgeCounterClassic", directory / "libClassic.so.1.0");
    fs::create_symlink(directory / "libClassic.so.1.0", directory / "libClassic.so");
    fs::create_symlink(directory / "missing.so", directory / "dangling.so");
    std::ofstream(directory / "readme.txt") << "plug-ins live here";
    fs::create_directory(directory / "nested");
    CopyPlugin("ThrowingAnalysis", directory / "nested" / "libThrowingAnalysis.so");
    // Opening a FIFO would block the loader forever.
    ASSERT_EQ(mkfifo((directory / "pipe").c_str(), 0600), 0);

    TestSupport::LockedStdoutCapture output;
    const auto names = NamesOf(LoadAnalyzerPlugins(directory.Path()));
    EXPECT_EQ(Sorted(names), (std::vector<std::string>{"Edge Counter", "Edge Counter Classic", "Edge Counter Classic",
                                                       "Null Analyzer"}));
    EXPECT_EQ(output.LinesStartingWith("Analyzer plug-in loaded: ").size(), 4u);
    // Skipped entries leave no trace.
    EXPECT_EQ(output.Text().find("pipe"), std::string::npos);
    EXPECT_EQ(NamesOf(LoadAnalyzerPlugins(directory / "pipe")), std::vector<std::string>{});
}

TEST(LoadAnalyzerPluginsTest, BrokenLibraryFilesAreSkippedWithoutReachingTheLoader) {
    TestSupport::Watchdog watchdog;
    TestSupport::TempDirectory directory;
    const std::string good = ReadBytes(PluginFile("EdgeCounter"));
    for (const BrokenFile& broken : kBrokenFiles) {
        SCOPED_TRACE(broken.name);
        const fs::path file = directory / (std::string(broken.name) + ".so");
        WriteBytes(file, broken.make(good));
        EXPECT_TRUE(LoadAnalyzerPlugins(file).empty());
    }
    // Beside them, the libraries that are no plug-ins by their symbols, and two good ones, one of them stripped.
    for (const char* name : {"MissingExports", "NoEntryPoints", "EntryPointsInDependency"}) {
        CopyPlugin(name, directory / Tervan::Utilities::LibraryFileName(name));
    }
    CopyPlugin("EdgeCounterClassic", directory / "libEdgeCounterClassic.so");
    fs::copy_file(PluginFile("StrippedEdgeCounter"), directory / "libStrippedEdgeCounter.so");

    AnalyzerHarness node;
    node.Load(directory.Path());
    EXPECT_EQ(Sorted(node.PluginNames()), (std::vector<std::string>{"Edge Counter", "Edge Counter Classic"}));
    node.Select("Edge Counter");
    EXPECT_NO_THROW(node.Ready());
}

TEST(LoadAnalyzerPluginsTest, APluginWhoseNameThrowsAnythingIsSkippedQuietly) {
    TestSupport::TempDirectory directory;
    CopyPlugin("ThrowingName", directory / "libThrowingName.so");
    CopyPlugin("EdgeCounter", directory / "libEdgeCounter.so");
    TestSupport::LockedStdoutCapture output;
    AnalyzerHarness node;
    node.Load(directory.Path());
    EXPECT_EQ(node.PluginNames(), std::vector<std::string>{"Edge Counter"});
    EXPECT_EQ(output.LinesStartingWith("Analyzer plug-in loaded: ").size(), 1u);
    EXPECT_EQ(output.Text().find("ThrowingName"), std::string::npos);
}

TEST(LoadAnalyzerPluginsTest, APathHoldingAZeroCharacterLoadsNothing) {
    TestSupport::TempDirectory directory;
    CopyPlugin("EdgeCounter", directory / "libEdgeCounter.so");
    AnalyzerHarness node;
    node.Load(directory.Path());
    ASSERT_EQ(node.PluginNames(), std::vector<std::string>{"Edge Counter"});
    // Cut at the zero, either path would name the folder or the plug-in.
    for (const std::string& tail : {std::string("\0/elsewhere", 11), std::string("/libEdgeCounter.so\0.txt", 23)}) {
        const fs::path path = directory.Path().native() + tail;
        EXPECT_TRUE(LoadAnalyzerPlugins(path).empty());
        node.Load(directory.Path());
        node.Load(path);
        EXPECT_TRUE(node.PluginNames().empty());
    }
}

TEST(LoadAnalyzerPluginsTest, PathsWithoutPluginsGiveNone) {
    TestSupport::TempDirectory directory;
    EXPECT_TRUE(LoadAnalyzerPlugins(directory.Path()).empty());
    EXPECT_TRUE(LoadAnalyzerPlugins(directory / "does-not-exist").empty());
    EXPECT_TRUE(LoadAnalyzerPlugins("").empty());
}

TEST(LoadAnalyzersHandlerTest, EachLoadReplacesTheListInLoadOrderWithDuplicates) {
    AnalyzerHarness node;
    TestSupport::TempDirectory twins;
    CopyPlugin("EdgeCounter", twins / "first.so");
    CopyPlugin("EdgeCounter", twins / "second.so");
    node.Load(twins.Path());
    EXPECT_EQ(node.PluginNames(), (std::vector<std::string>{"Edge Counter", "Edge Counter"}));

    node.Load(PluginFile("NullAnalyzer"));
    EXPECT_EQ(node.PluginNames(), std::vector<std::string>{"Null Analyzer"});

    TestSupport::TempDirectory empty;
    node.Load(empty.Path());
    EXPECT_TRUE(node.PluginNames().empty());
    EXPECT_FALSE(node.State()->mCurrentAnalyzer.has_value());
}

} // namespace
