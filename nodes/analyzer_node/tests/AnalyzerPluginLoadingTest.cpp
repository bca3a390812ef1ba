// Plug-in libraries loaded from a file or a directory: what is loaded, what is skipped and the reason logged for it,
// and how a load replaces the node's list.
#include "AnalyzerNodeTestSupport.h"

#include "analyzer_node/LoadedAnalyzerPlugin.h"
#include "support/ElfTestSupport.h"
#include "support/JsonTestSupport.h"
#include "support/LockedStdoutCapture.h"
#include "support/SettledFile.h"
#include "support/TempDirectory.h"
#include "support/Watchdog.h"
#include "tervan_base/TervanException.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

using AnalyzerNodeTestSupport::AnalyzerHarness;
using AnalyzerNodeTestSupport::PluginFile;
using Tervan::Graph::AnalyzerPluginList;
using Tervan::Graph::LoadAnalyzerPlugins;
using Tervan::Graph::LoadedAnalyzerPlugin;
namespace fs = std::filesystem;

// Keeps the list's order and its repeats, so a comparison with an expected vector checks both.
// Tests that load a folder of differently named plug-ins pass the result through Sorted, because a
// folder's entries come in no fixed order.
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

// copy_file throws when the target exists already, so a test that used one file name twice would
// fail during its setup instead of loading the wrong library.
void CopyPlugin(const std::string& name, const fs::path& to) {
    fs::copy_file(PluginFile(name), to);
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, closed at the end of the statement, so the bytes have left its buffer
// before a caller loads the file.
void WriteBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// The plug-in's bytes with `size` bytes of the ELF header at `offset` replaced by `value` (little-endian).
std::string Patched(std::string bytes, size_t offset, uint32_t value, size_t size) {
    // Lowest byte first: machine 183 (0xB7) with size 2 becomes B7 00. The index is not checked,
    // so offset + size must lie within the bytes. The string is taken by value, which leaves the
    // caller's good copy whole for the next case.
    for (size_t i = 0; i < size; ++i) {
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return bytes;
}

// Files a plug-in folder may hold that must never reach the loader, each made from a good plug-in's bytes, with the
// reason logged when one is skipped.
struct BrokenFile {
    // Serves as the trace label and, with ".so" added, as the file name, so two rows must not
    // share one.
    const char* name;
    std::function<std::string(const std::string& good)> make;
    // Compared as the beginning of the logged reason, which lets a row stop early: the 32-bit and
    // big-endian rows end at "machine 62;".
    const char* reason;
};

// The three cuts are measured from LoadableEnd rather than from the file's size, because a file
// may go on after its last loadable segment and losing that tail alone would leave the segments
// complete. With a loadable end of 9000 the copies are 3000, 6000 and 8999 bytes long. The machine
// texts expect a build for x86-64, which is ELF machine 62.
const BrokenFile kBrokenFiles[] = {
    {"empty", [](const std::string&) { return std::string(); }, "not an ELF file"},
    {"header only", [](const std::string& good) { return good.substr(0, sizeof(Elf64_Ehdr)); },
     "its program headers lie past the end of the file (cut short?)"},
    // Still being copied: the loadable segments reach past the end.
    {"a third", [](const std::string& good) { return good.substr(0, TestSupport::LoadableEnd(good) / 3); },
     "a loadable segment reaches past the end of the file (cut short?)"},
    {"two thirds", [](const std::string& good) { return good.substr(0, TestSupport::LoadableEnd(good) * 2 / 3); },
     "a loadable segment reaches past the end of the file (cut short?)"},
    {"one byte short", [](const std::string& good) { return good.substr(0, TestSupport::LoadableEnd(good) - 1); },
     "a loadable segment reaches past the end of the file (cut short?)"},
    {"another machine's",
     [](const std::string& good) { return Patched(good, offsetof(Elf64_Ehdr, e_machine), EM_AARCH64, 2); },
     "an ELF file of another machine (class 2, byte order 1, machine 183; this one is class 2, byte order 1, machine "
     "62)"},
    {"an executable", [](const std::string& good) { return Patched(good, offsetof(Elf64_Ehdr, e_type), ET_EXEC, 2); },
     "not a shared object (ELF type 2)"},
    {"32-bit", [](const std::string& good) { return Patched(good, EI_CLASS, ELFCLASS32, 1); },
     "an ELF file of another machine (class 1, byte order 1, machine 62;"},
    {"big-endian", [](const std::string& good) { return Patched(good, EI_DATA, ELFDATA2MSB, 1); },
     "an ELF file of another machine (class 2, byte order 2, machine 62;"},
    {"program headers past the end",
     [](const std::string& good) {
         // An offset equal to the file's size puts even the first program header just past the
         // last byte. The field is eight bytes wide; patching the low four is enough because the
         // upper four are zero in a file of ordinary size.
         return Patched(good, offsetof(Elf64_Ehdr, e_phoff), static_cast<uint32_t>(good.size()), 4);
     },
     "its program headers lie past the end of the file (cut short?)"},
    {"text",
     [](const std::string&) {
         // The literal is split after \x7f because E is a hex digit and would be read as part of
         // the escape. The magic bytes are right but the text is 20 bytes long, less than the 64
         // of an ELF header, so the reason is "cut short" and not "not an ELF file".
         return std::string(
             "\x7f"
             "ELF but not really\n");
     },
     "an ELF file cut short"},
};

TEST(LoadedAnalyzerPluginTest, OpensALibraryAndTakesItsName) {
    const LoadedAnalyzerPlugin plugin(PluginFile("EdgeCounter"));
    EXPECT_EQ(plugin.GetName(), "Edge Counter");
    Analyzer* analyzer = plugin.CreateAnalyzer();
    // ASSERT ends the test on null, so DestroyAnalyzer gets a real object. The analyzer goes back
    // to the plug-in that created it while that plug-in is still in scope.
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
    // Here the library itself opens, and it is the name it returns that is refused; hence another
    // message, without the path that the LoadError texts carry.
    TestSupport::ExpectThrows<std::runtime_error>([] { LoadedAnalyzerPlugin plugin(PluginFile("NullName")); },
                                                  "Loaded library did not return a valid analyzer name", "name");
    const fs::path text = directory / "notes.txt";
    TestSupport::ExpectThrows<Tervan::DynamicLibrary::LoadError>([&text] { LoadedAnalyzerPlugin plugin(text); },
                                                                 "Unable to load library: " + text.string(), "text");
}

TEST(LoadAnalyzerPluginsTest, AFileNamesOnePluginAndEveryLoadIsLogged) {
    // Must be in place before the load, or the line checked below would go to the real output.
    TestSupport::LockedStdoutCapture output;
    EXPECT_EQ(NamesOf(LoadAnalyzerPlugins(PluginFile("EdgeCounterClassic"))),
              std::vector<std::string>{"Edge Counter Classic"});
    const auto lines = output.LinesStartingWith("Analyzer plug-in loaded: ");
    ASSERT_EQ(lines.size(), 1u);
    // Position 0 ties the match to the start of the line. The text that follows " [" is left open.
    EXPECT_EQ(lines[0].find("Analyzer plug-in loaded: " + PluginFile("EdgeCounterClassic").string() + " ["), 0u);
}

// The line logged for a file skipped, with its reason.
std::string SkippedLine(const fs::path& file, const std::string& reason) {
    // The closing " [" makes a match cover the whole reason: a logged reason that merely begins
    // with the expected one does not count. For a file /t/pipe the result is "Analyzer plug-in
    // skipped: /t/pipe: not a regular file [".
    return "Analyzer plug-in skipped: " + file.string() + ": " + reason + " [";
}

TEST(LoadAnalyzerPluginsTest, ADirectoryLoadsItsRegularFilesOnlyAndLogsWhyItSkipsTheRest) {
    TestSupport::Watchdog watchdog;
    TestSupport::TempDirectory directory;
    CopyPlugin("EdgeCounter", directory / "libEdgeCounter.so");
    // Neither a "lib" prefix nor a ".so" suffix, yet it is among the four expected to load: the
    // file's content decides, not its name.
    CopyPlugin("NullAnalyzer", directory / "null-analyzer");
    CopyPlugin("MissingExports", directory / "libMissingExports.so");
    CopyPlugin("NullName", directory / "libNullName.so");
    // A versioned library and its link: both load.
    CopyPlugin("EdgeCounterClassic", directory / "libClassic.so.1.0");
    fs::create_symlink(directory / "libClassic.so.1.0", directory / "libClassic.so");
    // The target is never created, so following this link finds nothing and the reason is "no such
    // file".
    fs::create_symlink(directory / "missing.so", directory / "dangling.so");
    std::ofstream(directory / "readme.txt") << "plug-ins live here";
    fs::create_directory(directory / "nested");
    // A plug-in under a name used nowhere else in this folder, so a search that went into
    // sub-folders would show up as a fifth name.
    CopyPlugin("ThrowingAnalysis", directory / "nested" / "libThrowingAnalysis.so");
    // Opening a FIFO would block the loader forever.
    ASSERT_EQ(mkfifo((directory / "pipe").c_str(), 0600), 0);

    TestSupport::LockedStdoutCapture output;
    const auto names = NamesOf(LoadAnalyzerPlugins(directory.Path()));
    // Four names from four entries: two plain libraries, the versioned file, and the link to it,
    // which counts as an entry of its own.
    EXPECT_EQ(Sorted(names), (std::vector<std::string>{"Edge Counter", "Edge Counter Classic", "Edge Counter Classic",
                                                       "Null Analyzer"}));
    EXPECT_EQ(output.LinesStartingWith("Analyzer plug-in loaded: ").size(), 4u);
    const struct {
        const char* file;
        const char* reason;
    } skipped[] = {
        {"pipe", "not a regular file"},
        {"dangling.so", "no such file"},
        {"readme.txt", "not an ELF file"},
        {"libMissingExports.so", "does not define the function DestroyAnalyzer itself"},
        {"libNullName.so", "Loaded library did not return a valid analyzer name"},
    };
    // The total together with one match for each row shows that no other file was skipped with a
    // line.
    EXPECT_EQ(output.LinesStartingWith("Analyzer plug-in skipped: ").size(), std::size(skipped));
    for (const auto& entry : skipped) {
        SCOPED_TRACE(entry.file);
        EXPECT_EQ(output.LinesStartingWith(SkippedLine(directory / entry.file, entry.reason)).size(), 1u);
    }
    // Sub-folders are not searched, and not mentioned.
    EXPECT_EQ(output.Text().find("nested"), std::string::npos);
    // The file and its link carry one name: both are listed, and the line tells which one selection takes.
    const auto twins = output.LinesStartingWith("Analyzer plug-ins ");
    ASSERT_EQ(twins.size(), 1u);
    // The check stops before the path, since whether the file or its link is loaded first depends
    // on the folder's order.
    EXPECT_NE(twins[0].find("are both named \"Edge Counter Classic\": SelectAnalyzer takes "), std::string::npos);

    // The pipe named directly must be refused just as it was inside the folder. A capture of its
    // own keeps this line apart from the one the folder load logged.
    TestSupport::LockedStdoutCapture fifo;
    EXPECT_EQ(NamesOf(LoadAnalyzerPlugins(directory / "pipe")), std::vector<std::string>{});
    EXPECT_EQ(fifo.LinesStartingWith(SkippedLine(directory / "pipe", "not a regular file")).size(), 1u);
}

// Two libraries of one name: the line names the one loaded first as the one selection takes.
TEST(LoadAnalyzerPluginsTest, ASecondPluginOfANameIsListedAndLogged) {
    TestSupport::TempDirectory first;
    CopyPlugin("EdgeCounter", first / "libEdgeCounter.so");
    TestSupport::LockedStdoutCapture output;
    AnalyzerPluginList list;
    ASSERT_TRUE(Tervan::Graph::TryLoadAnalyzerPlugin(first / "libEdgeCounter.so", list));
    // A failed load returns false and leaves the list as it was, so the size below is still 1.
    EXPECT_FALSE(Tervan::Graph::TryLoadAnalyzerPlugin(first / "absent.so", list));
    EXPECT_EQ(list.size(), 1u);

    TestSupport::TempDirectory twins;
    CopyPlugin("EdgeCounter", twins / "a.so");
    CopyPlugin("EdgeCounter", twins / "b.so");
    CopyPlugin("EdgeCounter", twins / "c.so");
    const auto loaded = LoadAnalyzerPlugins(twins.Path());
    EXPECT_EQ(NamesOf(loaded), (std::vector<std::string>{"Edge Counter", "Edge Counter", "Edge Counter"}));
    const auto lines = output.LinesStartingWith("Analyzer plug-ins ");
    // Three libraries of one name give two lines, because each later one is paired with the first
    // and not with its neighbour.
    ASSERT_EQ(lines.size(), 2u);
    // The loaded lines tell the load order, which the file system chooses.
    std::vector<std::string> order;
    // The folder in the prefix leaves out the library loaded from the other folder earlier in the
    // same capture.
    for (const auto& line : output.LinesStartingWith("Analyzer plug-in loaded: " + twins.Path().string())) {
        // Cuts the line down to the path: 5 is the length of "/a.so", and the three file names are
        // equally long. With a folder /tmp/t the piece is 11 characters, "/tmp/t/a.so".
        order.push_back(line.substr(std::string("Analyzer plug-in loaded: ").size(), twins.Path().string().size() + 5));
    }
    // The loop below indexes order[0] to order[2], so any other size has to end the test here.
    ASSERT_EQ(order.size(), 3u);
    for (size_t later = 1; later < 3; ++later) {
        // rfind with position 0 tests for a prefix. If the order was b, a, c, the first line pairs
        // b with a, the second b with c, and both say that b is taken.
        EXPECT_EQ(lines[later - 1].rfind("Analyzer plug-ins " + order[0] + " and " + order[later] +
                                             " are both named \"Edge Counter\": SelectAnalyzer takes " + order[0] +
                                             ", loaded first [",
                                         0),
                  0u);
    }
}

TEST(LoadAnalyzerPluginsTest, BrokenLibraryFilesAreSkippedWithoutReachingTheLoader) {
    TestSupport::Watchdog watchdog;
    TestSupport::TempDirectory directory;
    const std::string good = ReadBytes(PluginFile("EdgeCounter"));
    for (const BrokenFile& broken : kBrokenFiles) {
        SCOPED_TRACE(broken.name);
        const fs::path file = directory / (std::string(broken.name) + ".so");
        // The broken files stay in the folder after their own turn, so the folder load further
        // down meets all of them at once.
        WriteBytes(file, broken.make(good));
        TestSupport::LockedStdoutCapture output;
        EXPECT_TRUE(LoadAnalyzerPlugins(file).empty());
        // No " [" after the reason, unlike SkippedLine, because some rows give only its beginning.
        EXPECT_EQ(output.LinesStartingWith("Analyzer plug-in skipped: " + file.string() + ": " + broken.reason).size(),
                  1u)
            << output.Text();
    }
    // Beside them, the libraries that are no plug-ins by their symbols, and two good ones, one of them stripped.
    for (const char* name : {"MissingExports", "NoEntryPoints", "EntryPointsInDependency"}) {
        CopyPlugin(name, directory / Tervan::Utilities::LibraryFileName(name));
    }
    CopyPlugin("EdgeCounterClassic", directory / "libEdgeCounterClassic.so");
    fs::copy_file(PluginFile("StrippedEdgeCounter"), directory / "libStrippedEdgeCounter.so");

    AnalyzerHarness node;
    node.Load(directory.Path());
    // "Edge Counter" can come only from the stripped library. The broken files are made from a
    // plug-in of that same name, so if one of them loaded, the name would appear twice.
    EXPECT_EQ(Sorted(node.PluginNames()), (std::vector<std::string>{"Edge Counter", "Edge Counter Classic"}));
    node.Select("Edge Counter");
    EXPECT_NO_THROW(node.Ready());
}

TEST(LoadAnalyzerPluginsTest, APluginWhoseNameThrowsAnythingIsSkippedWithALine) {
    TestSupport::TempDirectory directory;
    CopyPlugin("ThrowingName", directory / "libThrowingName.so");
    CopyPlugin("EdgeCounter", directory / "libEdgeCounter.so");
    TestSupport::LockedStdoutCapture output;
    AnalyzerHarness node;
    node.Load(directory.Path());
    EXPECT_EQ(node.PluginNames(), std::vector<std::string>{"Edge Counter"});
    EXPECT_EQ(output.LinesStartingWith("Analyzer plug-in loaded: ").size(), 1u);
    // A handler for std::exception alone would let this one through and end the whole load. The
    // other plug-in must be listed whichever of the two the folder yields first.
    EXPECT_EQ(output
                  .LinesStartingWith(SkippedLine(directory / "libThrowingName.so",
                                                 "GetAnalyzerName threw an exception that is no std::exception"))
                  .size(),
              1u);
}

TEST(LoadAnalyzerPluginsTest, APathHoldingAZeroCharacterLoadsNothing) {
    TestSupport::TempDirectory directory;
    CopyPlugin("EdgeCounter", directory / "libEdgeCounter.so");
    AnalyzerHarness node;
    node.Load(directory.Path());
    // Shows that the folder does load when named properly; without this, the empty results below
    // would prove nothing.
    ASSERT_EQ(node.PluginNames(), std::vector<std::string>{"Edge Counter"});
    // Cut at the zero, either path would name the folder or the plug-in.
    for (const std::string& tail : {std::string("\0/elsewhere", 11), std::string("/libEdgeCounter.so\0.txt", 23)}) {
        // Joined as strings, since the path operator / would put a separator before the first tail
        // and would take the second, which starts with a slash, as an absolute path replacing the
        // folder.
        const fs::path path = directory.Path().native() + tail;
        EXPECT_TRUE(LoadAnalyzerPlugins(path).empty());
        // Fills the list again before each bad path, so that an empty list afterwards shows the
        // bad load replaced it rather than that nothing was there.
        node.Load(directory.Path());
        node.Load(path);
        EXPECT_TRUE(node.PluginNames().empty());
    }
}

TEST(LoadAnalyzerPluginsTest, PathsWithoutPluginsGiveNoneAndAMissingOneIsLogged) {
    TestSupport::TempDirectory directory;
    TestSupport::LockedStdoutCapture output;
    EXPECT_TRUE(LoadAnalyzerPlugins(directory.Path()).empty());
    // Has to stand before the next two loads, which do log. An empty folder is a valid answer and
    // gives no line.
    EXPECT_TRUE(output.Text().empty());
    EXPECT_TRUE(LoadAnalyzerPlugins(directory / "does-not-exist").empty());
    EXPECT_TRUE(LoadAnalyzerPlugins("").empty());
    EXPECT_EQ(
        output
            .LinesStartingWith("LoadAnalyzers: no file or folder at " + (directory / "does-not-exist").string() + " [")
            .size(),
        1u);
    // The two spaces are the one after "at" and the one before "[", with the empty path between
    // them.
    EXPECT_EQ(output.LinesStartingWith("LoadAnalyzers: no file or folder at  [").size(), 1u);
}

// A plug-in path or a name a client gives is quoted on the node's lines as text, never as the line's own words: a
// quote in it cannot end its quotation, nor a line end in it begin a line, and a name in another script reads as
// itself.
TEST(AnalyzerNodeLinesTest, QuotedTextCannotCloseItsQuotationOrForgeALine) {
    TestSupport::TempDirectory directory;
    const fs::path quoted = directory / "lib\"Edge\nFORGED-ONE: loaded.so";
    CopyPlugin("EdgeCounter", quoted);
    const fs::path missing = directory / "no\"such\nFORGED-TWO: folder";
    const std::string dir = directory.Path().string();
    // In the expected lines a quote is logged as backslash and quote, a line end as backslash and
    // the letter n, and a backslash as two. The bytes of non-ASCII UTF-8 characters pass
    // unchanged. The literals escape all this once more, so \\\" in the source stands for \" in
    // the log.
    const struct {
        const char* what;
        std::function<void(AnalyzerHarness&)> request;
        std::string line;
    } cases[] = {
        {"a plug-in loaded", [&](AnalyzerHarness& node) { node.Load(quoted); },
         "Analyzer plug-in loaded: " + dir + "/lib\\\"Edge\\nFORGED-ONE: loaded.so ["},
        {"a path that names nothing", [&](AnalyzerHarness& node) { node.Load(missing); },
         "LoadAnalyzers: no file or folder at " + dir + "/no\\\"such\\nFORGED-TWO: folder ["},
        {"an unknown name", [](AnalyzerHarness& node) { node.Select("x\"\nFORGED-THREE: \"y"); },
         "SelectAnalyzer: no loaded analyzer plug-in is named \"x\\\"\\nFORGED-THREE: \\\"y\" ["},
        {"a name in another script", [](AnalyzerHarness& node) { node.Select("Z\xC3\xA4hler \xE2\x86\x92 \\"); },
         "SelectAnalyzer: no loaded analyzer plug-in is named \"Z\xC3\xA4hler \xE2\x86\x92 \\\\\" ["},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // A fresh node for each case: no plug-in loaded by an earlier one can match the names that
        // the later cases expect to be unknown.
        AnalyzerHarness node;
        TestSupport::LockedStdoutCapture output;
        test.request(node);
        EXPECT_EQ(output.LinesStartingWith(test.line).size(), 1u) << output.Text();
        // A line end written raw would make the rest of the text a line of its own, beginning with
        // FORGED.
        EXPECT_TRUE(output.LinesStartingWith("FORGED").empty()) << output.Text();
    }
}

// How many private copies of the plug-in file `file` the process maps: each copy is a memory file of its own.
size_t MappedCopies(const fs::path& file) {
    // The kernel lists a memory file as "/memfd:" and its name, followed by " (deleted)". The
    // leading space makes the whole path match, not just its tail.
    const std::string copy = " /memfd:" + file.filename().string() + " (deleted)";
    std::ifstream maps("/proc/self/maps");
    // One library takes several lines in the map, one for each mapped range, so lines are counted
    // by distinct device and inode. Three ranges of inode 70 and three of inode 71 give 2.
    std::set<std::string> inodes;
    for (std::string line; std::getline(maps, line);) {
        if (line.ends_with(copy)) {
            std::istringstream fields(line);
            std::string range, permissions, offset, device, inode;
            fields >> range >> permissions >> offset >> device >> inode;
            inodes.insert(device + " " + inode);
        }
    }
    return inodes.size();
}

// A library that can never be unloaded keeps every copy mapped: loading it again while it is unchanged maps nothing
// more, however often; a changed file is a new copy.
TEST(LoadAnalyzersHandlerTest, ReloadingAnUnchangedPluginMapsOneCopy) {
    TestSupport::TempDirectory directory;
    const fs::path file = directory / "libNoDelete.so";
    CopyPlugin("NoDeleteEdgeCounter", file);
    // Waits before the first load, because the count of 1 depends on the file being taken as
    // unchanged from one load to the next.
    ASSERT_TRUE(TestSupport::WaitUntilFileTimesSettle(file));
    AnalyzerHarness node;
    for (int load = 0; load < 200; ++load) {
        node.Load(file);
    }
    EXPECT_EQ(node.PluginNames(), std::vector<std::string>{"Edge Counter"});
    EXPECT_EQ(MappedCopies(file), 1u);

    // Only the time moves; the bytes stay the same. That is enough for the file to count as
    // changed and be mapped anew.
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
    ASSERT_TRUE(TestSupport::WaitUntilFileTimesSettle(file));
    for (int load = 0; load < 10; ++load) {
        node.Load(directory.Path());
    }
    // The first copy can never be unmapped, so it remains beside the new one. The ten loads add
    // one copy between them, although they reach the file through its folder and not by its own
    // path.
    EXPECT_EQ(MappedCopies(file), 2u);
    node.Select("Edge Counter");
    EXPECT_NO_THROW(node.Ready());
}

// A plug-in that finds its dependency beside it runs from its own file; a new build renamed over it loads as that
// build, in the node that loaded the old one (which it still holds) and in any other.
TEST(LoadAnalyzersHandlerTest, APluginRunFromItsFileLoadsTheBuildRenamedOverIt) {
    TestSupport::TempDirectory directory;
    CopyPlugin("OriginPluginHelper", directory / Tervan::Utilities::LibraryFileName("OriginPluginHelper"));
    const fs::path file = directory / "libOrigin.so";
    // The build is first copied under another name in the same folder and then renamed. Renaming
    // swaps the directory entry, so a process that has the old file mapped keeps the old contents,
    // while writing into the file in place would change them under running code. Nothing named
    // ".new" is left for a folder load to find.
    const auto renameOver = [&file](const std::string& build) {
        CopyPlugin(build, file.string() + ".new");
        fs::rename(file.string() + ".new", file);
    };
    CopyPlugin("OriginPlugin1", file);
    TestSupport::LockedStdoutCapture output;
    AnalyzerHarness node;
    node.Load(file);
    ASSERT_EQ(node.PluginNames(), std::vector<std::string>{"Origin 1"});
    node.Select("Origin 1");

    renameOver("OriginPlugin2");
    // The path is the same as in the first load, the very case in which a dynamic loader may hand
    // back the library it already has open under that name.
    node.Load(file);
    EXPECT_EQ(node.PluginNames(), std::vector<std::string>{"Origin 2"});
    node.Select("Origin 2");
    EXPECT_EQ(node.State()->mCurrentAnalyzer->mName, "Origin 2");
    AnalyzerHarness other;
    other.Load(directory.Path());
    EXPECT_EQ(other.PluginNames(), std::vector<std::string>{"Origin 2"});

    renameOver("OriginPlugin1");
    // Going back to build 1 after build 2 must follow the file again and not settle for what this
    // node loaded last.
    other.Load(file);
    EXPECT_EQ(other.PluginNames(), std::vector<std::string>{"Origin 1"});
    // Limited to the plug-in's own path, because the folder load also meets the helper library,
    // which is no plug-in.
    EXPECT_EQ(output.LinesStartingWith("Analyzer plug-in skipped: " + file.string()).size(), 0u) << output.Text();
}

TEST(LoadAnalyzersHandlerTest, EachLoadReplacesTheListInLoadOrderWithDuplicates) {
    AnalyzerHarness node;
    TestSupport::TempDirectory twins;
    CopyPlugin("EdgeCounter", twins / "first.so");
    CopyPlugin("EdgeCounter", twins / "second.so");
    node.Load(twins.Path());
    EXPECT_EQ(node.PluginNames(), (std::vector<std::string>{"Edge Counter", "Edge Counter"}));

    // Appending would leave three names here; the single one shows that the earlier two were
    // dropped.
    node.Load(PluginFile("NullAnalyzer"));
    EXPECT_EQ(node.PluginNames(), std::vector<std::string>{"Null Analyzer"});

    TestSupport::TempDirectory empty;
    node.Load(empty.Path());
    EXPECT_TRUE(node.PluginNames().empty());
    // Select is never called in this test, so loading by itself, even of a single plug-in, must
    // not make an analyzer current.
    EXPECT_FALSE(node.State()->mCurrentAnalyzer.has_value());
}

} // namespace
