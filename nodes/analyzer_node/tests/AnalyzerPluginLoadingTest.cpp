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

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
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
    TestSupport::ExpectThrows<std::runtime_error>([] { LoadedAnalyzerPlugin plugin(PluginFile("MissingExports")); },
                                                  "Loaded library does not have required functions", "exports");
    TestSupport::ExpectThrows<std::runtime_error>([] { LoadedAnalyzerPlugin plugin(PluginFile("NullName")); },
                                                  "Loaded library did not return a valid analyzer name", "name");
    const fs::path text = directory / "notes.txt";
    TestSupport::ExpectThrows<Tervan::TervanException>([&text] { LoadedAnalyzerPlugin plugin(text); },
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
