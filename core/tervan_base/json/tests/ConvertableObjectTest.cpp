/*
 * Checks that a convertible object carries the type id of its class, and that a converter made for
 * one class turns its objects into JSON and back. Counter and Name give their own id to the base
 * constructor, write its text under "type" and have it checked again before they read a field. The
 * tests start with ids alone, go on to copying, assigning and moving the base part, and end with
 * converters that call FromValue and ToValue. Asking a moved-from object for its id ends the
 * process, so those cases run in a child process.
 */
#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/json/Converter.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/ToFromJsonConverter.h"

#include "support/ChildProcess.h"
#include "support/JsonTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace {

using Tervan::ConvertableObject;
using Tervan::ConverterRegistry;
using Tervan::ToFromJsonConverter;
using TestSupport::CheckType;
using TestSupport::Compact;
using testing::HasSubstr;
using testing::StrEq;
using testing::ThrowsMessage;

rapidjson::Document Parse(const char* text) {
    rapidjson::Document document;
    document.Parse(text);
    return document;
}

// Reads and writes itself; counts live instances so a leak or double free on a failed read shows.
class Counter : public ConvertableObject {
public:
    TERVAN_DECLARE_TYPE_ID();

    Counter() : ConvertableObject(TypeId()) { ++sLive; }
    // Written out because a defaulted copy would skip the increment while the destructor still
    // decrements, which would pull sLive below the true number of instances.
    Counter(const Counter& other) : ConvertableObject(other), mCount(other.mCount) { ++sLive; }
    Counter& operator=(const Counter& other) = default;
    ~Counter() override { --sLive; }

    // The type is checked before the count, so JSON of another class is reported as a wrong type
    // whatever its count holds. mCount is assigned last and keeps its old value when a check
    // throws.
    void FromValue(const rapidjson::Value& value) {
        CheckType(value, TypeId());
        const auto count = value.FindMember("count");
        if (count == value.MemberEnd() || !count->value.IsInt()) {
            throw std::runtime_error("json value is not an int");
        }
        mCount = count->value.GetInt();
    }

    rapidjson::Value ToValue(rapidjson::Document::AllocatorType& allocator) const {
        rapidjson::Value value(rapidjson::kObjectType);
        // StringRef stores a pointer and copies nothing, so the type name has to outlive the JSON
        // written here.
        value.AddMember("type", rapidjson::StringRef(TypeId().GetName().c_str()), allocator);
        value.AddMember("count", mCount, allocator);
        return value;
    }

    int mCount = 0;
    // Shared by the whole process and not reset between tests, so a test compares it with a value
    // taken at its start and not with zero.
    static inline int sLive = 0;
};
TERVAN_DEFINE_TYPE_ID(Counter, "Test::Counter")

class Name : public ConvertableObject {
public:
    TERVAN_DECLARE_TYPE_ID();

    Name() : ConvertableObject(TypeId()) {}

    void FromValue(const rapidjson::Value& value) {
        CheckType(value, TypeId());
        mText = value["text"].GetString();
    }

    rapidjson::Value ToValue(rapidjson::Document::AllocatorType& allocator) const {
        rapidjson::Value value(rapidjson::kObjectType);
        value.AddMember("type", rapidjson::StringRef(TypeId().GetName().c_str()), allocator);
        value.AddMember("text", rapidjson::Value(mText.c_str(), allocator), allocator);
        return value;
    }

    std::string mText;
};
TERVAN_DEFINE_TYPE_ID(Name, "Test::Name")

// A second class whose type-id text equals Counter's.
class CounterTwin : public ConvertableObject {
public:
    TERVAN_DECLARE_TYPE_ID();
    CounterTwin() : ConvertableObject(TypeId()) {}
};
TERVAN_DEFINE_TYPE_ID(CounterTwin, "Test::Counter")

class NamedConverter : public Tervan::Converter {
public:
    using Converter::Converter;
};

TEST(TypeIdTest, EachClassKeepsOneNameString) {
    EXPECT_EQ(Counter::TypeId(), Counter::TypeId());
    EXPECT_EQ(Counter::TypeId().GetAddress(), Counter::TypeId().GetAddress());
    EXPECT_EQ(Counter::TypeId().GetName(), "Test::Counter");
    EXPECT_NE(Counter::TypeId(), Name::TypeId());
}

TEST(TypeIdTest, EqualTextInTwoClassesGivesTwoTypes) {
    EXPECT_EQ(Counter::TypeId().GetName(), CounterTwin::TypeId().GetName());
    // The names are equal, so this holds only if comparison looks at more than the text. Code that
    // finds a class by its text must expect two classes to share it.
    EXPECT_NE(Counter::TypeId(), CounterTwin::TypeId());
}

TEST(ConvertableObjectTest, ObjectReportsItsClassTypeId) {
    const Counter counter;
    const Name name;
    EXPECT_EQ(counter.GetTypeId(), Counter::TypeId());
    EXPECT_EQ(name.GetTypeId(), Name::TypeId());
}

TEST(ConvertableObjectTest, CopyReportsTheSourceTypeId) {
    Counter source;
    source.mCount = 4;
    const Counter copy(source);
    EXPECT_EQ(copy.GetTypeId(), Counter::TypeId());
    EXPECT_EQ(copy.mCount, 4);
}

TEST(ConvertableObjectTest, CopyAssignmentGivesTheTargetTheSourceTypeIdButKeepsItsClass) {
    const Name source;
    Counter target;
    // The cast selects the base assignment, so Counter's own members stay as they are. The id is
    // ordinary data and follows the source, while the dynamic class is fixed at construction;
    // afterwards the two disagree.
    static_cast<ConvertableObject&>(target) = source;
    EXPECT_EQ(target.GetTypeId(), Name::TypeId());
    const ConvertableObject& asBase = target;
    EXPECT_EQ(typeid(asBase), typeid(Counter));
}

TEST(ConvertableObjectTest, SelfAssignmentKeepsTheTypeId) {
    Counter object;
    ConvertableObject& self = object;
    object = static_cast<const Counter&>(self);
    EXPECT_EQ(object.GetTypeId(), Counter::TypeId());
    static_cast<ConvertableObject&>(object) = std::move(self);
    EXPECT_EQ(object.GetTypeId(), Counter::TypeId());
}

TEST(ConvertableObjectTest, MoveTransfersTheTypeId) {
    Name source;
    const Name moved(std::move(source));
    EXPECT_EQ(moved.GetTypeId(), Name::TypeId());

    Name other;
    Counter target;
    static_cast<ConvertableObject&>(target) = std::move(other);
    EXPECT_EQ(target.GetTypeId(), Name::TypeId());
}

TEST(ConvertableObjectTest, AskingAMovedFromObjectForItsTypeIdIsAnAssertion) {
    // One case moves by construction and the other by assignment through the base, since each path
    // has to leave the source without an id.
    const std::function<void()> moves[] = {
        [] {
            Name source;
            const Name moved(std::move(source));
            static_cast<void>(source.GetTypeId()); // NOLINT(bugprone-use-after-move)
        },
        [] {
            Name source;
            Counter target;
            static_cast<ConvertableObject&>(target) = std::move(source);
            static_cast<void>(source.GetTypeId()); // NOLINT(bugprone-use-after-move)
        },
    };
    for (const auto& move : moves) {
        const auto result = TestSupport::RunInChildProcess(move);
        // Passes for a signal as well as for a non-zero exit code; only a normal exit with code 0
        // fails, as that would mean the assertion let the call through.
        EXPECT_FALSE(result.mExited && result.mExitCode == 0);
        EXPECT_THAT(result.mOutput, HasSubstr("Assert: mInternals != nullptr [ "));
    }
}

TEST(ConverterTest, ReportsTheTypeIdAndItsText) {
    const NamedConverter converter(Name::TypeId());
    EXPECT_EQ(converter.GetTypeId(), Name::TypeId());
    EXPECT_EQ(converter.GetTypeName(), "Test::Name");

    // The braces matter: with round brackets this line would declare a function instead of an
    // object. The default TypeId is the null id, and its text is empty.
    const NamedConverter unnamed{Tervan::TypeId()};
    EXPECT_TRUE(unnamed.GetTypeId().IsNull());
    EXPECT_EQ(unnamed.GetTypeName(), "");
}

class ToFromJsonConverterTest : public testing::Test {
protected:
    ConverterRegistry mRegistry;
    ToFromJsonConverter<Counter> mConverter;
};

TEST_F(ToFromJsonConverterTest, ConvertsForTheClassItIsMadeFor) {
    EXPECT_EQ(mConverter.GetTypeId(), Counter::TypeId());
}

TEST_F(ToFromJsonConverterTest, ReadsANewObjectThroughFromValue) {
    const auto json = Parse(R"({"type":"Test::Counter","count":17})");
    const auto object = mConverter.FromJson(json, mRegistry);
    const auto* counter = dynamic_cast<const Counter*>(object.get());
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->mCount, 17);
    EXPECT_EQ(counter->GetTypeId(), Counter::TypeId());
}

TEST_F(ToFromJsonConverterTest, WritesTheValueFromToValue) {
    Counter counter;
    counter.mCount = -3;
    const rapidjson::Document json = mConverter.ToJson(counter, mRegistry);
    EXPECT_EQ(Compact(json), R"({"type":"Test::Counter","count":-3})");
}

TEST_F(ToFromJsonConverterTest, ReadErrorsPassThroughAndTheNewObjectIsFreed) {
    // The first read fails on the type and the second on the count, both after a Counter was
    // created. A leaked object would leave the number higher than this, a double destruction
    // lower.
    const int liveBefore = Counter::sLive;
    EXPECT_THAT([&] { mConverter.FromJson(Parse(R"({"type":"Test::Name","count":1})"), mRegistry); },
                ThrowsMessage<std::runtime_error>(StrEq("unexpected type id")));
    EXPECT_THAT([&] { mConverter.FromJson(Parse(R"({"type":"Test::Counter","count":"1"})"), mRegistry); },
                ThrowsMessage<std::runtime_error>(StrEq("json value is not an int")));
    EXPECT_EQ(Counter::sLive, liveBefore);
}

TEST_F(ToFromJsonConverterTest, WritingAnObjectOfAnotherClassIsABadCast) {
    const Name name;
    EXPECT_THROW(mConverter.ToJson(name, mRegistry), std::bad_cast);
    // Same text, different class.
    const CounterTwin twin;
    EXPECT_THROW(mConverter.ToJson(twin, mRegistry), std::bad_cast);
}

TEST_F(ToFromJsonConverterTest, ConvertsTextMembersThroughTheDocumentAllocator) {
    ToFromJsonConverter<Name> converter;
    Name name;
    name.mText = std::string(300, 'n'); // long enough to need the allocator
    rapidjson::Document json = converter.ToJson(name, mRegistry);
    // Emptied before reading back, so the 300 characters can only come from the copy held by the
    // JSON.
    name.mText.clear();
    const auto back = converter.FromJson(json, mRegistry);
    EXPECT_EQ(dynamic_cast<const Name&>(*back).mText, std::string(300, 'n'));
}

} // namespace
