/*
 * Checks that values go into a SimpleArchive as space-separated text tokens behind a fixed header
 * and come back in the order written. The text joins the two directions: GetString returns what <<
 * has appended, while SetString checks a text's header and makes the rest the input of >>. A >>
 * returns false when input is missing or malformed, and leaves its target alone, but a refused
 * header makes SetString throw. Reads therefore fail until SetString has accepted a text.
 */
#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>
#include <limits>
#include <string>

#include "analyzer/settings/SimpleArchive.h"

namespace {

// The 22 is the length of the signature after it, the same length prefix that strings get in the
// archive. The 17 is the library version.
constexpr const char* kHeader = "22 serialization::archive 17";

// GetString gives a C string, so copying it into a std::string makes EXPECT_EQ compare characters
// and not addresses.
std::string Written(SimpleArchive& archive) {
    return archive.GetString();
}

TEST(SimpleArchiveTest, FreshArchiveHoldsTheHeaderAlone) {
    SimpleArchive archive;
    // No space trails the header, so the separator is written with the value that follows it.
    EXPECT_EQ(Written(archive), kHeader);
}

TEST(SimpleArchiveTest, WritesTheTextArchiveFormat) {
    SimpleArchive archive;
    Channel channel(0, 3, ChannelDataType::Digital);
    EXPECT_TRUE(archive << 5);
    EXPECT_TRUE(archive << true);
    EXPECT_TRUE(archive << "abc");
    EXPECT_TRUE(archive << channel);
    // 5 and true take one token each, "abc" becomes its length and text, and the channel becomes
    // "0 0 0 0 3": two tokens of class information, the device id as two halves, then index 3.
    EXPECT_EQ(Written(archive), "22 serialization::archive 17 5 1 3 abc 0 0 0 0 3");
}

TEST(SimpleArchiveTest, WritesEachKindOfValue) {
    struct Case {
        std::string mName;
        // Lambdas without captures convert to this plain pointer. The type of the literal inside
        // each one picks the operator<< overload under test.
        bool (*mWrite)(SimpleArchive&);
        const char* mTokens;
    };
    // The empty string is length 0, a separator and no characters, so its expected tokens end in a
    // space.
    const Case cases[] = {
        {"negative int", [](SimpleArchive& a) { return a << -7; }, "-7"},
        {"unsigned", [](SimpleArchive& a) { return a << 4000000000u; }, "4000000000"},
        {"long long", [](SimpleArchive& a) { return a << std::numeric_limits<long long>::min(); },
         "-9223372036854775808"},
        {"unsigned long long", [](SimpleArchive& a) { return a << std::numeric_limits<unsigned long long>::max(); },
         "18446744073709551615"},
        {"double", [](SimpleArchive& a) { return a << 1.5; }, "1.50000000000000000e+00"},
        {"false", [](SimpleArchive& a) { return a << false; }, "0"},
        {"empty string", [](SimpleArchive& a) { return a << ""; }, "0 "},
        {"string with spaces", [](SimpleArchive& a) { return a << "a b"; }, "3 a b"},
    };
    for (const Case& c : cases) {
        SimpleArchive archive;
        EXPECT_TRUE(c.mWrite(archive)) << c.mName;
        EXPECT_EQ(Written(archive), std::string(kHeader) + " " + c.mTokens) << c.mName;
    }
}

TEST(SimpleArchiveTest, LaterChannelsWriteOnlyTheirThreeTokens) {
    SimpleArchive archive;
    // 0x100000002 is 2^32 + 2, so its halves are 1 and 2, high half first. The first channel gives
    // "0 0 1 2 3"; the second has no class information and gives just "0 7 9".
    Channel first(0x100000002ull, 3, ChannelDataType::Digital);
    Channel second(7, 9, ChannelDataType::Digital);
    archive << first;
    archive << second;
    EXPECT_EQ(Written(archive), std::string(kHeader) + " 0 0 1 2 3 0 7 9");
}

TEST(SimpleArchiveTest, ReadsBackWhatWasWrittenInOrder) {
    SimpleArchive writer;
    Channel first(0x100000002ull, 3, ChannelDataType::Digital);
    Channel second(0, 11, ChannelDataType::Digital);
    writer << -7;
    writer << 4000000000u;
    writer << -1234567890123ll;
    writer << 18446744073709551615ull;
    writer << 0.1;
    writer << true;
    writer << "two words";
    writer << "";
    writer << first;
    writer << second;

    SimpleArchive reader;
    // The text alone carries the values over, so the reads below must use the types and order of
    // the writes above.
    reader.SetString(writer.GetString());
    int i = 0;
    unsigned int u = 0;
    long long ll = 0;
    unsigned long long ull = 0;
    double d = 0;
    bool b = false;
    const char* text = nullptr;
    Channel channel;
    EXPECT_TRUE(reader >> i);
    EXPECT_EQ(i, -7);
    EXPECT_TRUE(reader >> u);
    EXPECT_EQ(u, 4000000000u);
    EXPECT_TRUE(reader >> ll);
    EXPECT_EQ(ll, -1234567890123ll);
    EXPECT_TRUE(reader >> ull);
    EXPECT_EQ(ull, 18446744073709551615ull);
    EXPECT_TRUE(reader >> d);
    // Exact equality holds only because enough digits are written to restore the same double.
    EXPECT_EQ(d, 0.1);
    EXPECT_TRUE(reader >> b);
    EXPECT_TRUE(b);
    EXPECT_TRUE(reader >> &text);
    EXPECT_STREQ(text, "two words");
    // An empty string reads back as a pointer to "", not as null.
    EXPECT_TRUE(reader >> &text);
    EXPECT_STREQ(text, "");
    EXPECT_TRUE(reader >> channel);
    EXPECT_EQ(channel, first);
    // The class information stood before the first channel only, so the reader must not expect it
    // again here.
    EXPECT_TRUE(reader >> channel);
    EXPECT_EQ(channel, second);
    EXPECT_FALSE(reader >> i);
}

TEST(SimpleArchiveTest, ReadingPastTheEndFails) {
    SimpleArchive archive;
    archive << -7;
    archive.SetString(archive.GetString());
    int value = 0;
    EXPECT_TRUE(archive >> value);
    EXPECT_EQ(value, -7);
    // A value that was never in the archive shows that the failed read leaves its target
    // untouched.
    value = 99;
    EXPECT_FALSE(archive >> value);
    EXPECT_EQ(value, 99);
}

TEST(SimpleArchiveTest, ReadsChannelsOfEveryClassVersion) {
    struct Case {
        const char* mTokens;
        Channel mChannel;
    };
    // The second token is the class version. At 0 and 4 the device id comes as two 32-bit halves,
    // high first: 1 and 2 give 2^32 + 2. At 5 and 10 it is one number, here 4294967298 for the
    // same id. At 11 a signed data type follows the index.
    const Case cases[] = {
        {"0 0 1 2 3", Channel((1ull << 32) + 2, 3, ChannelDataType::Digital)},
        {"0 4 1 2 3", Channel((1ull << 32) + 2, 3, ChannelDataType::Digital)},
        {"0 5 4294967298 3", Channel((1ull << 32) + 2, 3, ChannelDataType::Digital)},
        {"0 10 18446744073709551615 4294967295", Channel::Unset()},
        {"0 11 7 3 -1", Channel(7, 3, static_cast<ChannelDataType>(-1))},
    };
    for (const Case& c : cases) {
        SimpleArchive archive;
        archive.SetString((std::string(kHeader) + " " + c.mTokens).c_str());
        Channel channel;
        EXPECT_TRUE(archive >> channel) << c.mTokens;
        EXPECT_EQ(channel, c.mChannel) << c.mTokens;
    }
}

TEST(SimpleArchiveTest, AcceptsOlderLibraryVersions) {
    SimpleArchive archive;
    archive.SetString("22 serialization::archive 12 42");
    int value = 0;
    EXPECT_TRUE(archive >> value);
    EXPECT_EQ(value, 42);
}

TEST(SimpleArchiveTest, RefusesTextsWithoutAValidHeader) {
    // Each text breaks the header in its own way: a version one past 17, a version too big for a
    // signed int, a signature of the right length but wrong letters, a length one short, a length
    // far beyond the text, a text that stops early, an empty text and a null pointer.
    const char* texts[] = {
        "22 serialization::archive 18 1",
        "22 serialization::archive 4000000000 1",
        "22 serialization::archivX 17 1",
        "21 serialization::archive 17 1",
        "99999999999 serialization::archive 17",
        "5",
        "",
        nullptr,
    };
    for (const char* text : texts) {
        SimpleArchive archive;
        EXPECT_THROW(archive.SetString(text), boost::archive::archive_exception) << (text ? text : "null");
        // No input is left after a refused text.
        int value = 0;
        EXPECT_FALSE(archive >> value) << (text ? text : "null");
    }
}

TEST(SimpleArchiveTest, RefusedTextReplacesTheEarlierInput) {
    SimpleArchive archive;
    archive.SetString("22 serialization::archive 17 1 2");
    int value = 0;
    EXPECT_TRUE(archive >> value);
    EXPECT_THROW(archive.SetString("22 serialization::archive 18 3"), boost::archive::archive_exception);
    // The 2 of the first text was still unread. Had it survived the refusal, this read would
    // succeed and change value to 2.
    EXPECT_FALSE(archive >> value);
    EXPECT_EQ(value, 1);
}

TEST(SimpleArchiveTest, ReadsBeforeAnyTextFail) {
    SimpleArchive archive;
    // The targets start with recognisable values, so a failed read that wrote a default into one
    // would show.
    int value = 3;
    const char* text = "kept";
    Channel channel(1, 2, ChannelDataType::Digital);
    EXPECT_FALSE(archive >> value);
    EXPECT_FALSE(archive >> &text);
    EXPECT_FALSE(archive >> channel);
    EXPECT_EQ(value, 3);
    EXPECT_STREQ(text, "kept");
    EXPECT_EQ(channel, Channel(1, 2, ChannelDataType::Digital));
}

TEST(SimpleArchiveTest, AFailedReadFailsEveryLaterRead) {
    struct Case {
        const char* mName;
        const char* mTokens;
    };
    // Every text ends in a readable 5, so a later read can fail only because the earlier failure
    // sticks. The string case claims far more characters than the text has.
    const Case cases[] = {
        {"not a number", "abc 5"},
        {"bool out of range", "2 5"},
        {"string longer than the text", "1000000000000 ab 5"},
    };
    for (const Case& c : cases) {
        SimpleArchive archive;
        archive.SetString((std::string(kHeader) + " " + c.mTokens).c_str());
        bool flag = false;
        const char* text = nullptr;
        // The case's name picks the read: one starting with "string" is read as text, the others
        // as bool. Keep that prefix when renaming or adding cases.
        const bool first = std::string(c.mName).starts_with("string") ? (archive >> &text) : (archive >> flag);
        EXPECT_FALSE(first) << c.mName;
        int value = 0;
        EXPECT_FALSE(archive >> value) << c.mName;
        EXPECT_EQ(value, 0) << c.mName;
    }
}

TEST(SimpleArchiveTest, StringsReadBackIntoOneBuffer) {
    SimpleArchive archive;
    archive << "first";
    archive << "second";
    archive.SetString(archive.GetString());
    const char* a = nullptr;
    const char* b = nullptr;
    EXPECT_TRUE(archive >> &a);
    EXPECT_STREQ(a, "first");
    // The first pointer was compared before this read, and nothing here relies on what it points
    // to afterwards.
    EXPECT_TRUE(archive >> &b);
    EXPECT_STREQ(b, "second");
}

TEST(SimpleArchiveTest, CopiesShareTheArchive) {
    SimpleArchive original;
    SimpleArchive copy(original);
    SimpleArchive assigned;
    assigned = original;
    // Both copies were made while the archive was empty, so finding 1 and 2 in the original shows
    // that they write to the same archive and hold no snapshot of it.
    copy << 1;
    assigned << 2;
    EXPECT_EQ(Written(original), std::string(kHeader) + " 1 2");
}

} // namespace
