/*
 * Checks on the real file system that a writer puts its contents at the destination in one step,
 * and that a refused, discarded, abandoned or failed writer leaves the old file and no extra
 * entry. The tests write through small helpers inside a TempDirectory, then read the destination
 * back or list the folder, where a leftover temporary file would show as one more name. Failures
 * are told apart by type: system_error carries an errno value, while use after the end is a
 * logic_error. Process-wide settings are put back (the umask) or changed in a child process only
 * (the file-size limit).
 */
#include "tervan_base/platform/AtomicFileWriter.h"

#include "support/ChildProcess.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Tervan::AtomicFileWriter;
using TestSupport::TempDirectory;

// A file that cannot be opened reads as an empty string, so an absent file is told from an empty
// one by fs::exists or Entries.
std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so the
// bytes are in the file on return.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Every entry of the directory, by name.
std::vector<std::string> Entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order; sorted names can be compared with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

void Write(AtomicFileWriter& writer, const std::string& text) {
    writer.Write(text.data(), text.size());
}

// The errno value of the system_error that the action throws, or 0 when it throws nothing. Any
// other exception passes through and fails the test.
int ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

TEST(AtomicFileWriterTest, TheDestinationAppearsOnlyAtCommit) {
    const TempDirectory directory;
    const fs::path destination = directory / "export.bin";
    AtomicFileWriter writer(destination);
    Write(writer, "abc");
    // An empty write with a null pointer must be accepted and add nothing: the file still holds
    // just "abc" below.
    writer.Write(nullptr, 0);
    EXPECT_FALSE(fs::exists(destination));
    const fs::path temporary = writer.GetTemporaryPath();
    // A rename replaces a file in one step only within one file system, so the temporary file has
    // to lie in the destination's folder.
    EXPECT_EQ(temporary.parent_path(), directory.Path());
    EXPECT_TRUE(fs::exists(temporary));

    writer.Commit();
    EXPECT_EQ(ReadFile(destination), "abc");
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(Entries(directory.Path()), std::vector<std::string>{"export.bin"});
    EXPECT_THROW(Write(writer, "more"), std::logic_error);
    EXPECT_THROW(writer.Commit(), std::logic_error);
}

TEST(AtomicFileWriterTest, BlocksLargerThanTheBufferKeepTheirOrder) {
    const TempDirectory directory;
    std::string expected;
    {
        AtomicFileWriter writer(directory / "large");
        // With B for the buffer size, 7 + (B - 3) passes the buffer's end by 4 bytes, 3B is larger
        // than the whole buffer, and the last byte follows an empty block.
        const std::vector<size_t> sizes{7, AtomicFileWriter::kBufferBytes - 3, 9, 3 * AtomicFileWriter::kBufferBytes, 0,
                                        1};
        char fill = 'a';
        for (const size_t size : sizes) {
            // Each block has its own letter, 'a' to 'f', so a lost, repeated or swapped block
            // changes the result.
            const std::string block(size, fill++);
            Write(writer, block);
            expected += block;
        }
        writer.Commit();
    }
    EXPECT_EQ(ReadFile(directory / "large"), expected);
}

TEST(AtomicFileWriterTest, AnUncommittedWriterLeavesTheOldFileAndNoTemporaryFile) {
    const TempDirectory directory;
    const fs::path destination = directory / "kept.bin";
    WriteFile(destination, "old contents");
    {
        AtomicFileWriter writer(destination);
        // More than the buffer holds, so data has to leave it before the scope ends and the
        // destructor alone cleans up.
        Write(writer, std::string(3 * AtomicFileWriter::kBufferBytes, 'x'));
    }
    {
        AtomicFileWriter writer(destination);
        Write(writer, "new");
        writer.Discard();
        writer.Discard();
        EXPECT_THROW(writer.Commit(), std::logic_error);
    }
    EXPECT_EQ(ReadFile(destination), "old contents");
    EXPECT_EQ(Entries(directory.Path()), std::vector<std::string>{"kept.bin"});
}

TEST(AtomicFileWriterTest, ANewFileGetsTheModeOfAPlainStream) {
    const TempDirectory directory;
    // The mask belongs to the whole process: it covers both the construction and the commit, and
    // is then put back for later tests.
    const mode_t previous = ::umask(027);
    {
        AtomicFileWriter writer(directory / "moded");
        writer.Commit();
    }
    ::umask(previous);
    struct stat status {};
    ASSERT_EQ(::stat((directory / "moded").c_str(), &status), 0);
    // A plain stream asks for 0666; clearing the bits of 027 leaves 0640.
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST(AtomicFileWriterTest, ASymbolicLinkStaysAndItsTargetIsReplaced) {
    const TempDirectory directory;
    fs::create_directory(directory / "real");
    WriteFile(directory / "real" / "target.bin", "old");
    fs::create_symlink("real/target.bin", directory / "link.bin");
    fs::create_symlink("link.bin", directory / "chain.bin");
    // A dangling link names the file to create.
    fs::create_symlink("real/new.bin", directory / "dangling.bin");

    for (const char* name : {"chain.bin", "dangling.bin"}) {
        AtomicFileWriter writer(directory / name);
        // The temporary file belongs beside the final target, at the end of the chain, not beside
        // the link that was named.
        EXPECT_EQ(writer.GetTemporaryPath().parent_path(), directory / "real") << name;
        Write(writer, name);
        writer.Commit();
    }
    // A rename onto the given path itself would have turned the link into a regular file.
    EXPECT_TRUE(fs::is_symlink(directory / "link.bin"));
    EXPECT_TRUE(fs::is_symlink(directory / "chain.bin"));
    EXPECT_TRUE(fs::is_symlink(directory / "dangling.bin"));
    EXPECT_EQ(ReadFile(directory / "real" / "target.bin"), "chain.bin");
    EXPECT_EQ(ReadFile(directory / "real" / "new.bin"), "dangling.bin");
}

TEST(AtomicFileWriterTest, RefusesDestinationsThatAreNoRegularFileWithoutTouchingThem) {
    const TempDirectory directory;
    fs::create_directory(directory / "folder");
    // A plain open of a FIFO for writing waits for a reader, so a writer that tried it would hang
    // here instead of failing.
    ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", directory / "to-fifo");
    fs::create_symlink("loop-b", directory / "loop-a");
    fs::create_symlink("loop-a", directory / "loop-b");
    WriteFile(directory / "plain", "x");

    struct Case {
        fs::path destination;
        int error;
    };
    // EINVAL stands for a destination that exists but is no regular file, and for a path that is
    // empty, ends in a slash or holds a zero character; the other values are those of a failed
    // path lookup. The length 10 keeps the leading zero and the nine characters after it, where a
    // plain C string would end at once.
    const std::vector<Case> cases{
        {directory / "folder", EINVAL},
        {directory / "fifo", EINVAL},
        {directory / "to-fifo", EINVAL},
        {directory / "loop-a", ELOOP},
        {"/dev/null", EINVAL},
        {"", EINVAL},
        {directory / "folder" / "", EINVAL},
        {directory / "missing" / "file", ENOENT},
        {directory / "plain" / "file", ENOTDIR},
        // Cut at the zero, the path would name the file "plain".
        {fs::path((directory / "plain").native() + std::string("\0/../other", 10)), EINVAL},
    };
    for (const Case& test : cases) {
        // The constructor alone must refuse; an accepted path would give 0, which no case expects.
        EXPECT_EQ(ErrorOf([&] { AtomicFileWriter writer(test.destination); }), test.error) << test.destination;
    }
    EXPECT_EQ(Entries(directory.Path()),
              (std::vector<std::string>{"fifo", "folder", "loop-a", "loop-b", "plain", "to-fifo"}));
    EXPECT_TRUE(fs::is_fifo(directory / "fifo"));
}

TEST(AtomicFileWriterTest, ADirectoryWithoutWriteAccessIsRefusedAtOnce) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into any directory";
    }
    const TempDirectory directory;
    fs::create_directory(directory / "locked");
    // Read and execute access let the path be looked up, so only creating a file in the folder can
    // fail.
    fs::permissions(directory / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(ErrorOf([&] { AtomicFileWriter writer(directory / "locked" / "file"); }), EACCES);
    fs::permissions(directory / "locked", fs::perms::owner_all);
}

TEST(AtomicFileWriterTest, AWriteBeyondTheFileSizeLimitFailsAndLeavesTheOldFile) {
    const TempDirectory directory;
    const fs::path destination = directory / "limited.bin";
    WriteFile(destination, "old");
    // In a child, whose file-size limit and signal disposition end with it.
    for (const bool atCommit : {false, true}) {
        const auto result = TestSupport::RunInChildProcess([&] {
            // By default this signal ends the process; ignored, it lets the write fail with EFBIG,
            // which the writer can report.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{64 * 1024, 64 * 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            try {
                AtomicFileWriter writer(destination);
                // Below the buffer size the bytes reach the file only at the commit.
                const std::string block(atCommit ? 100 * 1024 : 2 * AtomicFileWriter::kBufferBytes, 'z');
                // Both sizes exceed the 64 KiB limit. Two buffers' worth cannot wait in the
                // buffer, while 100 KiB can, and so meets the limit in Commit.
                Write(writer, block);
                writer.Commit();
                std::cout << "committed";
            } catch (const std::system_error& error) {
                std::cout << "failed " << error.code().value();
            }
        });
        ASSERT_TRUE(result.mExited) << result.mSignal;
        EXPECT_EQ(result.mOutput, "failed " + std::to_string(EFBIG)) << atCommit;
        EXPECT_EQ(ReadFile(destination), "old");
        // The exception destroys the child's writer on its way out of the try block, so the
        // temporary file must be gone although nothing called Discard.
        EXPECT_EQ(Entries(directory.Path()), std::vector<std::string>{"limited.bin"});
    }
}

} // namespace
