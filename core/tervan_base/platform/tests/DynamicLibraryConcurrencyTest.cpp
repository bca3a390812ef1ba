// Libraries loaded and unloaded on several threads at once while their files are replaced: every load gets a library
// of the file it names, the copies of unchanged files are shared, and the table of loaded names stays consistent.
#include "support/TempDirectory.h"
#include "support/Watchdog.h"
#include "tervan_base/platform/DynamicLibrary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Tervan::DynamicLibrary;
namespace fs = std::filesystem;

constexpr int kLoaders = 4;
constexpr int kRounds = 60;

int Call(const DynamicLibrary& library, const char* name) {
    const auto function = reinterpret_cast<int (*)()>(library.GetSymbol(name));
    return function == nullptr ? -1 : function();
}

TEST(DynamicLibraryConcurrencyTest, LoadsOnManyThreadsWhileFilesAreReplacedEachGetTheirLibrary) {
    TestSupport::Watchdog watchdog(std::chrono::minutes(3));
    TestSupport::TempDirectory directory;
    const fs::path helper = TERVAN_TEST_ORIGIN_HELPER_PATH;
    fs::copy_file(helper, directory / helper.filename());
    // Unchanged throughout, and shared by every thread.
    const fs::path shared = directory / "shared.so";
    fs::copy_file(TERVAN_TEST_LIBRARY_PATH, shared);
    // Replaced by a rename over and over: a copy, and one run from its file.
    const fs::path replaced = directory / "replaced.so";
    const fs::path origin = directory / "origin.so";
    fs::copy_file(TERVAN_TEST_SYSV_LIBRARY_PATH, replaced);
    fs::copy_file(TERVAN_TEST_ORIGIN_LIBRARY_PATH, origin);

    std::atomic<bool> loading{true};
    std::barrier start(kLoaders + 1);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int loader = 0; loader < kLoaders; ++loader) {
        threads.emplace_back([&, loader] {
            const fs::path own = directory / ("own" + std::to_string(loader) + ".so");
            fs::copy_file(TERVAN_TEST_LIBRARY_PATH, own);
            start.arrive_and_wait();
            std::vector<std::unique_ptr<DynamicLibrary>> held;
            for (int round = 0; round < kRounds; ++round) {
                for (const fs::path& file : {shared, own, replaced}) {
                    held.push_back(std::make_unique<DynamicLibrary>(file));
                    wrong += Call(*held.back(), "TervanTestLibraryAnswer") != 42;
                }
                // Renamed over between the check and the load, the file is refused, to be loaded again.
                try {
                    held.push_back(std::make_unique<DynamicLibrary>(origin));
                    const int answer = Call(*held.back(), "TervanTestOriginAnswer");
                    wrong += answer != 45 && answer != 46;
                } catch (const DynamicLibrary::LoadError& error) {
                    wrong += error.Reason() != "the file changed while it was loaded";
                }
                // Some kept a while, the rest released at once, so that names are freed and taken again.
                if (held.size() > 8 || round % 3 == 0) {
                    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(held.size() / 2));
                }
            }
        });
    }
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int round = 0; loading; ++round) {
            const bool first = round % 2 == 0;
            fs::copy_file(first ? TERVAN_TEST_LIBRARY_PATH : TERVAN_TEST_SYSV_LIBRARY_PATH, replaced.string() + ".new");
            fs::rename(replaced.string() + ".new", replaced);
            fs::copy_file(first ? TERVAN_TEST_ORIGIN_REBUILT_PATH : TERVAN_TEST_ORIGIN_LIBRARY_PATH,
                          origin.string() + ".new");
            fs::rename(origin.string() + ".new", origin);
            std::this_thread::yield();
        }
    });
    for (int loader = 0; loader < kLoaders; ++loader) {
        threads[static_cast<size_t>(loader)].join();
    }
    loading = false;
    threads.back().join();
    EXPECT_EQ(wrong.load(), 0);

    // Every thread's loads of the unchanged file are one library.
    const DynamicLibrary first(shared);
    const DynamicLibrary second(shared);
    EXPECT_EQ(first.GetSymbol("TervanTestLibraryAnswer"), second.GetSymbol("TervanTestLibraryAnswer"));
}

} // namespace
