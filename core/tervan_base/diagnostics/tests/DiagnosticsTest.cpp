/*
 * Runs asserting and logging code in a child process and compares the text it writes, and for
 * failed asserts how it ends, because a failed assert would otherwise take the test runner down
 * with it. Escaping, exception, lock tester, type id and interval checks need no child and run
 * directly. Tests with several inputs use tables of cases, where each row holds the input next to
 * the exact result. The tests share no mutable state, so they can run in any order.
 */
#include "support/ChildProcess.h"
#include "tervan_base/ByteBlock.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/diagnostics/DiagnosticText.h"
#include "tervan_base/sync/ExclusiveAccessTester.h"
#include "tervan_base/tasks/TaskExecutor.h"
#include "tervan_base/json/RapidjsonException.h"
#include "tervan_base/time/SampleInterval.h"
#include "tervan_base/TervanException.h"
#include "tervan_base/TypeId.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

using TestSupport::RunInChildProcess;

// The location part the writers append: " [ file:line: function ]".
std::string Location(const char* file, int line, const char* function) {
    return std::string(" [ ") + file + ":" + std::to_string(line) + ": " + function + " ]";
}

TEST(AssertFailedTest, WritesTheLineAndEndsTheProcess) {
    struct Case {
        const char* name;
        // An absent message and an empty one give different lines: nullopt drops the message part
        // and its separator, while an empty view keeps " : ", which leaves two spaces after
        // "Assert:".
        std::optional<std::string_view> message;
        std::string expected;
    };
    const Case cases[] = {
        {"no message", std::nullopt, "Assert: x > 1 [ a/b.cpp:42: void f() ]\n"},
        {"empty message", std::string_view(), "Assert:  : x > 1 [ a/b.cpp:42: void f() ]\n"},
        {"message", std::string_view("bad state"), "Assert: bad state : x > 1 [ a/b.cpp:42: void f() ]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = RunInChildProcess([&] { Tervan::AssertFailed("x > 1", c.message, "void f()", "a/b.cpp", 42); });
        EXPECT_EQ(result.mOutput, c.expected);
        // Ending by a signal is not a normal exit, so mExited must be false before mSignal says
        // anything.
        EXPECT_FALSE(result.mExited);
        EXPECT_EQ(result.mSignal, SIGABRT);
    }
}

// Must stay on one line, exactly three lines above the __LINE__ - 3 in the next test, which
// computes this line's number. Inserting anything between the two makes the expected location
// wrong.
void ConditionFormSite(int value) { TERVAN_ASSERT(value == 3); }

TEST(AssertFailedTest, ConditionFormPassesTheConditionTextAndTheCallersLocation) {
    const int line = __LINE__ - 3;
    const auto result = RunInChildProcess([] { ConditionFormSite(4); });
    // The "{anonymous}" spelling is how GCC writes an unnamed namespace in a pretty function name;
    // Clang writes it differently, so this comparison depends on the compiler.
    EXPECT_EQ(result.mOutput, "Assert: value == 3" + Location(__FILE__, line, "void {anonymous}::ConditionFormSite(int)") + "\n");
    EXPECT_FALSE(result.mExited);
}

TEST(AssertFailedTest, ConditionFormDoesNothingWhenTheConditionHolds) {
    const auto result = RunInChildProcess([] { ConditionFormSite(3); });
    // Silence alone would not be enough, since a child that died before writing also gives empty
    // output. The normal exit shows that control came back from the macro.
    EXPECT_TRUE(result.mExited);
    EXPECT_EQ(result.mOutput, "");
}

TEST(AssertFailedTest, FailureFormPassesFalseAndABuiltMessage) {
    const auto result = RunInChildProcess([] { TERVAN_ASSERT_FAIL(std::string("state ") + "7"); });
    ASSERT_FALSE(result.mExited);
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with". The
    // rest is left open because it holds this test's own path, line and function.
    EXPECT_EQ(result.mOutput.rfind("Assert: state 7 : false [ ", 0), 0u) << result.mOutput;
}

TEST(LogMessageTest, WritesOneFlushedLine) {
    struct Case {
        std::string_view message;
        int64_t line;
        std::string expected;
    };
    const Case cases[] = {
        {"hello", 7, "hello [ x.cpp:7: int main() ]\n"},
        {"", 1234567, " [ x.cpp:1234567: int main() ]\n"},
        {"neg", -5, "neg [ x.cpp:-5: int main() ]\n"},
    };
    for (const auto& c : cases) {
        const auto result = RunInChildProcess([&] {
            Tervan::LogMessage(c.message, "int main()", "x.cpp", c.line);
            std::_Exit(0);  // a flushed line must already be out without any exit handler
        });
        EXPECT_EQ(result.mOutput, c.expected);
        EXPECT_TRUE(result.mExited);
    }
}

TEST(LogMessageTest, MacroAddsTheCallersLocation) {
    const auto result = RunInChildProcess([] { TERVAN_LOG(std::string("built ") + "text"); });
    // __FILE__ is a string literal, so it joins its neighbours at compile time to form the
    // expected prefix up to the colon before the line number.
    EXPECT_EQ(result.mOutput.rfind("built text [ " __FILE__ ":", 0), 0u) << result.mOutput;
}

// Sites in a test source, in a header and in a library source: each line names its file as a path within the source
// tree, whatever the path of the tree on the building machine.
TEST(LogMessageTest, LocationsAreRelativeToTheSourceTree) {
    struct Case {
        const char* name;
        std::function<void()> site;
        std::string location;
    };
    // Each location ends at the colon, so edits that move a site within its file do not break the
    // row. The header row passes 1 and 2 for a block of two bytes, which makes the header write
    // its line.
    const Case cases[] = {
        {"test source", [] { TERVAN_LOG("here"); }, " [ core/tervan_base/diagnostics/tests/DiagnosticsTest.cpp:"},
        {"header", [] { Tervan::ByteBlock(Tervan::ByteBlock(std::vector<uint8_t>(2)), 1, 2); },
         " [ core/tervan_base/ByteBlock.h:"},
        {"library source",
         [] {
             Tervan::Tasks::TaskExecutor executor(1);
             std::latch ran(1);
             executor.SubmitTask([&ran] {
                 // Counting down has to come before the throw, because nothing after the throw
                 // runs and the wait below would then block forever.
                 ran.count_down();
                 throw std::runtime_error("failed");
             });
             ran.wait();
         },
         " [ core/tervan_base/tasks/TaskExecutor.cpp:"},
    };
    for (const auto& c : cases) {
        const auto result = RunInChildProcess(c.site);
        // Searches anywhere in the output, since the text before the location differs from site to
        // site.
        EXPECT_NE(result.mOutput.find(c.location), std::string::npos) << c.name << ": " << result.mOutput;
    }
}

TEST(LogMessageTest, EscapesWhatWouldBreakTheLine) {
    const auto result = RunInChildProcess([] {
        // Written raw, the newline would make the rest look like a separate line of output, and
        // the escape sequence could clear a terminal. The lone 0xFF byte is not valid UTF-8.
        Tervan::LogMessage("a\nlistening on ws://127.0.0.1:1/tervan\r\x1B[2J\xFF", "int main()", "x.cpp", 3);
    });
    EXPECT_EQ(result.mOutput, "a\\nlistening on ws://127.0.0.1:1/tervan\\r\\x1B[2J\\xFF [ x.cpp:3: int main() ]\n");
}

TEST(DiagnosticTextTest, EscapesControlCharactersAndMalformedBytes) {
    struct Case {
        const char* name;
        std::string text;
        std::string escaped;    // Escaped
        std::string fromClient; // FromClient
    };
    // The control row gives its length, 3, because the string would otherwise end at the leading
    // NUL. The C1 literal is split before "b", which would otherwise be read as another hex digit.
    // C2 9B is well formed and is escaped as one code point, U+009B, while ED A0 80 encodes a
    // surrogate, which UTF-8 forbids, so it is escaped byte by byte. Only FromClient doubles a
    // backslash, so a client's typed "\n" stays distinct from an escaped newline.
    const Case cases[] = {
        {"plain", "Tervan::Graph::AddNode", "Tervan::Graph::AddNode", "Tervan::Graph::AddNode"},
        {"line ends", "a\nb\r\n", "a\\nb\\r\\n", "a\\nb\\r\\n"},
        {"tab stays", "a\tb", "a\tb", "a\tb"},
        {"other controls", std::string("\0\x1B\x7F", 3), "\\x00\\x1B\\x7F", "\\x00\\x1B\\x7F"},
        {"backslash", "a\\nb", "a\\nb", "a\\\\nb"},
        // A client's quote cannot end a quotation of the line early: "type \"x\": ..." stays one quotation.
        {"double quote", "x\": forged", "x\": forged", "x\\\": forged"},
        {"well-formed UTF-8", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"C1 control", "a\xC2\x9B" "b", "a\\u009Bb", "a\\u009Bb"},
        {"malformed", "\xFF\xED\xA0\x80", "\\xFF\\xED\\xA0\\x80", "\\xFF\\xED\\xA0\\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Tervan::DiagnosticText::Escaped(c.text), c.escaped) << c.name;
        EXPECT_EQ(Tervan::DiagnosticText::FromClient(c.text), c.fromClient) << c.name;
    }
}

TEST(DiagnosticTextTest, CutsLongClientTextAtACharacterBoundaryAndGivesItsLength) {
    using Tervan::DiagnosticText::FromClient;
    using Tervan::DiagnosticText::kClientTextLimit;
    const std::string limit(kClientTextLimit, 'x');
    // Text of exactly the limit is returned whole, with no length note; cutting starts one byte
    // later.
    EXPECT_EQ(FromClient(limit), limit);
    EXPECT_EQ(FromClient(std::string(1 << 20, 'x')), limit + "... (1048576 bytes)");
    // A three-byte character across the limit is left out whole.
    const std::string straddling = std::string(kClientTextLimit - 1, 'x') + "\xE2\x82\xAC" + "tail";
    // The three-byte character starts at the last byte within the limit, so the cut moves back to
    // limit - 1. The length reported is that of the whole input, limit + 6 bytes, not of the part
    // kept.
    EXPECT_EQ(FromClient(straddling), std::string(kClientTextLimit - 1, 'x') + "... (" +
                                          std::to_string(straddling.size()) + " bytes)");
    // The cut text is escaped like any other.
    EXPECT_EQ(FromClient(std::string(kClientTextLimit + 1, '\n')).substr(0, 4), "\\n\\n");
}

TEST(ExceptionsTest, CarryTheirMessages) {
    const Tervan::TervanException tervan(std::string("Unable to obtain desired interface"));
    EXPECT_STREQ(tervan.what(), "Unable to obtain desired interface");
    const RapidjsonException json(Tervan::kJsonSchemaInvalid);
    EXPECT_STREQ(json.what(), "json schema invalid");
    EXPECT_THROW(throw json, std::runtime_error);
}

TEST(ExclusiveAccessTesterTest, ThrowsForASecondPartyAndReleasesOnlyWhatItHolds) {
    std::mutex mutex;
    {
        Tervan::ExclusiveAccessTester first(mutex);
        try {
            Tervan::ExclusiveAccessTester second(mutex);
            FAIL() << "second tester entered";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "ExclusiveAccessTester unable to lock mutex");
        }
        // The failed tester must not have unlocked the first one's hold.
        EXPECT_FALSE(mutex.try_lock());
    }
    // Leaving the scope destroyed the first tester, which must have released the mutex. This
    // try_lock takes it again, hence the unlock that follows, as a mutex must not be destroyed
    // while held.
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

TEST(TypeIdTest, NullIdHasTheOneSharedEmptyName) {
    const Tervan::TypeId a;
    const Tervan::TypeId b;
    EXPECT_EQ(a.GetName(), "");
    // Compares addresses, not text: both null ids must refer to the same string object.
    EXPECT_EQ(&a.GetName(), &b.GetName());
    EXPECT_EQ(a, b);
}

TEST(TypeIdTest, EqualTextIsNotEqualIdentity) {
    // Two separate objects with the same text, so their addresses differ. An id follows the
    // address it was given, which is why a second id built from the first string equals the first
    // id.
    static const std::string first("Same::Name");
    static const std::string second("Same::Name");
    const Tervan::TypeId a(&first);
    const Tervan::TypeId b(&second);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, Tervan::TypeId(&first));
    EXPECT_EQ(a.GetName(), b.GetName());
    EXPECT_NE(std::hash<Tervan::TypeId>{}(a), std::hash<Tervan::TypeId>{}(b));
}

TEST(SampleIntervalTest, IsHalfOpen) {
    struct Case {
        Tervan::SampleInterval interval;
        int64_t sample;
        bool contained;
    };
    // The begin is inside and the end is outside, so {10, 20} holds 10 to 19 and {5, 5} holds
    // nothing. The extreme row shows that INT64_MAX can never be contained, even by the widest
    // interval.
    const Case cases[] = {
        {{10, 20}, 10, true},   {{10, 20}, 19, true},  {{10, 20}, 20, false},
        {{10, 20}, 9, false},   {{5, 5}, 5, false},    {{-3, 0}, -3, true},
        {{INT64_MIN, INT64_MAX}, INT64_MIN, true},     {{INT64_MIN, INT64_MAX}, INT64_MAX, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.interval.Contains(c.sample), c.contained) << c.interval.mBegin << ".." << c.interval.mEnd << " " << c.sample;
    }
    // The extra parentheses keep the commas inside the braces from being read as macro argument
    // separators. The two lines below change one bound at a time, so an equality that ignored
    // either would fail.
    EXPECT_EQ((Tervan::SampleInterval{1, 2}), (Tervan::SampleInterval{1, 2}));
    EXPECT_FALSE((Tervan::SampleInterval{1, 2}) == (Tervan::SampleInterval{1, 3}));
    EXPECT_FALSE((Tervan::SampleInterval{0, 2}) == (Tervan::SampleInterval{1, 2}));
}

} // namespace
