/*
 * Checks the registry that picks a converter for a conversion: by the object's type id when
 * writing, and by the text of the "type" member when reading. Probe converters record which of
 * them ran, which registry they were given and when they were destroyed. The tests go through
 * nested conversion, refused input, replacement, and who owns a converter after a failed add. Two
 * threaded tests replace converters during conversions, one in an order fixed by latches and one
 * under load. The last tests cover UniquePtrCast, whose error messages also come out of the
 * registry's add calls.
 */
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"
#include "tervan_base/TervanException.h"
#include "tervan_base/json/ToFromJsonConverter.h"
#include "tervan_base/UniquePtrCast.h"

#include "support/JsonTestSupport.h"
#include "support/Watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Tervan::ConvertableObject;
using Tervan::ConverterRegistry;
using Tervan::JsonConverter;
using Tervan::ToFromJsonConverter;
using Tervan::TypeId;
using Tervan::UniquePtrCast;
using TestSupport::CheckType;
using TestSupport::Compact;
using testing::StartsWith;
using testing::StrEq;
using testing::ThrowsMessage;

// Expected in both directions: for JSON whose type text is not registered, and for an object whose
// type id is not.
constexpr const char* kNoConverter = "Could not find appropriate Converter for provided JSON type";
constexpr const char* kNoTypeMember =
    "JSON is required to have a 'type' member which contains the fully qualified C++ type of the object";
constexpr const char* kUnparsable = "Unable to parse provided JSON string";

// The returned value points at the characters of the name without copying them, so the name must
// outlive the JSON, not merely this parameter.
rapidjson::Value TypeMember(TypeId typeId) {
    return rapidjson::Value(rapidjson::StringRef(typeId.GetName().c_str()));
}

// An absent x and one that is not an int, such as 1.5 or "1", give the same error. FindMember is
// used because rapidjson's operator[] asserts that the member exists.
int ReadX(const rapidjson::Value& value) {
    const auto x = value.FindMember("x");
    if (x == value.MemberEnd() || !x->value.IsInt()) {
        throw std::runtime_error("json value is not an int");
    }
    return x->value.GetInt();
}

// Reads and writes itself; mMadeBy records which test converter created it.
class Point : public ConvertableObject {
public:
    TERVAN_DECLARE_TYPE_ID();

    Point() : ConvertableObject(TypeId()) {}
    explicit Point(int x) : ConvertableObject(TypeId()), mX(x) {}

    void FromValue(const rapidjson::Value& value) {
        CheckType(value, TypeId());
        mX = ReadX(value);
    }

    rapidjson::Value ToValue(rapidjson::Document::AllocatorType& allocator) const {
        rapidjson::Value value(rapidjson::kObjectType);
        value.AddMember("type", TypeMember(TypeId()), allocator);
        value.AddMember("x", mX, allocator);
        return value;
    }

    int mX = 0;
    // Filled in by ProbeConverter alone. ToValue leaves it out, so it does not appear in the JSON.
    std::string mMadeBy;
};
TERVAN_DEFINE_TYPE_ID(Point, "Test::Point")

// Another class that happens to use Point's type-id text.
class Twin : public ConvertableObject {
public:
    TERVAN_DECLARE_TYPE_ID();

    Twin() : ConvertableObject(TypeId()) {}

    void FromValue(const rapidjson::Value& value) {
        CheckType(value, TypeId());
        mX = ReadX(value);
    }

    rapidjson::Value ToValue(rapidjson::Document::AllocatorType& allocator) const {
        rapidjson::Value value(rapidjson::kObjectType);
        value.AddMember("type", TypeMember(TypeId()), allocator);
        value.AddMember("x", mX, allocator);
        // Tells Twin's output from Point's, because the "type" text is the same in both.
        value.AddMember("twin", true, allocator);
        return value;
    }

    int mX = 0;
};
TERVAN_DEFINE_TYPE_ID(Twin, "Test::Point")

class Other : public ConvertableObject {
public:
    TERVAN_DECLARE_TYPE_ID();
    Other() : ConvertableObject(TypeId()) {}
};
TERVAN_DEFINE_TYPE_ID(Other, "Test::Other")

// Holds one convertible object, which its converter converts through the registry it is handed.
class Box : public ConvertableObject {
public:
    TERVAN_DECLARE_TYPE_ID();
    Box() : ConvertableObject(TypeId()) {}
    // Null in a new Box. It must be set before the box is written, because BoxConverter::ToJson
    // dereferences it.
    std::unique_ptr<ConvertableObject> mContent;
};
TERVAN_DEFINE_TYPE_ID(Box, "Test::Box")

class BoxConverter : public JsonConverter {
public:
    BoxConverter() : JsonConverter(Box::TypeId()) {}

    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& value,
                                                const ConverterRegistry& registry) override {
        auto box = std::make_unique<Box>();
        // Calls back into the registry while the registry's own FromJson is still running further
        // up the stack. This works only if the registry holds no exclusive, non-recursive lock
        // while a converter runs.
        box->mContent = registry.FromJson(value["content"]);
        return box;
    }

    rapidjson::Document ToJson(const ConvertableObject& object, const ConverterRegistry& registry) override {
        const auto& box = dynamic_cast<const Box&>(object);
        rapidjson::Document document(rapidjson::kObjectType);
        rapidjson::Document content = registry.ToJson(*box.mContent);
        document.AddMember("type", TypeMember(Box::TypeId()), document.GetAllocator());
        // The content was built with its own allocator, which is destroyed when this function
        // returns. The copy moves it into the memory of the outer document, which travels with the
        // returned value.
        document.AddMember("content", rapidjson::Value(content, document.GetAllocator()), document.GetAllocator());
        return document;
    }
};

// Lets a test hold a conversion inside a converter.
struct Gate {
    // The converter counts down mEntered when it starts and then waits for mRelease, which the
    // test counts down. A latch cannot be reset, so one Gate serves a single conversion.
    std::latch mEntered{1};
    std::latch mRelease{1};
};

// Converts Points (or whatever TypeId it is given) and marks its output with its label, which lives on the heap so
// that a conversion through a freed converter shows under AddressSanitizer.
class ProbeConverter : public JsonConverter {
public:
    // Both pointers are optional. The counter must outlive the converter, since the destructor
    // writes to it, and the gate must outlive a conversion waiting on it.
    ProbeConverter(TypeId typeId, std::string label, std::atomic<int>* destroyed = nullptr, Gate* gate = nullptr)
        : JsonConverter(typeId), mLabel(std::move(label)), mDestroyed(destroyed), mGate(gate) {}
    ~ProbeConverter() override {
        if (mDestroyed != nullptr) {
            ++*mDestroyed;
        }
    }

    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value& /*value*/,
                                                const ConverterRegistry& registry) override {
        // Runs before the label is read. A converter destroyed while it waits at the gate would
        // therefore read its freed label afterwards, where AddressSanitizer can see it.
        Pass(registry);
        auto point = std::make_unique<Point>();
        point->mMadeBy = mLabel;
        return point;
    }

    rapidjson::Document ToJson(const ConvertableObject& /*object*/, const ConverterRegistry& registry) override {
        Pass(registry);
        rapidjson::Document document(rapidjson::kObjectType);
        document.AddMember("by", rapidjson::Value(mLabel.c_str(), document.GetAllocator()), document.GetAllocator());
        return document;
    }

    // Atomic because several threads may convert through the same converter and store here at the
    // same time.
    std::atomic<const ConverterRegistry*> mLastRegistry = nullptr;

private:
    void Pass(const ConverterRegistry& registry) {
        mLastRegistry = &registry;
        if (mGate != nullptr) {
            mGate->mEntered.count_down();
            mGate->mRelease.wait();
        }
    }

    std::string mLabel;
    std::atomic<int>* mDestroyed;
    Gate* mGate;
};

// A converter that is not a JsonConverter.
class PlainConverter : public Tervan::Converter {
public:
    explicit PlainConverter(TypeId typeId, std::atomic<int>* destroyed = nullptr)
        : Converter(typeId), mDestroyed(destroyed) {}
    ~PlainConverter() override {
        if (mDestroyed != nullptr) {
            ++*mDestroyed;
        }
    }

private:
    std::atomic<int>* mDestroyed;
};

// Not derived from std::exception, so a handler for that type would not catch it. A test can thus
// tell whether foreign errors pass through too.
struct ConverterFault {
    int mCode;
};

class ThrowingConverter : public JsonConverter {
public:
    ThrowingConverter() : JsonConverter(Point::TypeId()) {}
    std::unique_ptr<ConvertableObject> FromJson(const rapidjson::Value&, const ConverterRegistry&) override {
        throw ConverterFault{7};
    }
    rapidjson::Document ToJson(const ConvertableObject&, const ConverterRegistry&) override {
        throw Tervan::TervanException("converter failed");
    }
};

// The number tells a test which converter ran. The stress test compares the opening words
// "converter number ", so the two must change together.
std::string Label(int number) {
    return "converter number " + std::to_string(number) + " with a label long enough to live on the heap";
}

std::string ByLabel(const rapidjson::Document& json) {
    return json["by"].GetString();
}

// Needs a non-null object. The cast to a reference throws std::bad_cast if the object is not a
// Point, which fails the test instead of returning an empty label.
std::string MadeBy(const std::unique_ptr<ConvertableObject>& object) {
    return dynamic_cast<const Point&>(*object).mMadeBy;
}

class ConverterRegistryTest : public testing::Test {
protected:
    // Counts destroyed converters; declared first so it outlives the registry.
    std::atomic<int> mDestroyed = 0;
    ConverterRegistry mRegistry;
};

TEST_F(ConverterRegistryTest, ConvertsBothWaysByTypeIdAndTypeText) {
    mRegistry.AddConverter(std::make_unique<ToFromJsonConverter<Point>>());
    const rapidjson::Document json = mRegistry.ToJson(Point(12));
    EXPECT_EQ(Compact(json), R"({"type":"Test::Point","x":12})");

    const auto fromValue = mRegistry.FromJson(json);
    EXPECT_EQ(dynamic_cast<const Point&>(*fromValue).mX, 12);
    // White space around the object is accepted, and "type" need not come first: here it follows
    // x.
    const auto fromText = mRegistry.FromJson(std::string(" \t\r\n{\"x\":-5,\"type\":\"Test::Point\"}\n "));
    EXPECT_EQ(dynamic_cast<const Point&>(*fromText).mX, -5);
}

TEST_F(ConverterRegistryTest, HandsItselfToEveryConverterCall) {
    auto probe = std::make_unique<ProbeConverter>(Point::TypeId(), "probe");
    // The registry owns the converter from the next line on. This pointer stays valid because the
    // test neither replaces the converter nor destroys the registry.
    ProbeConverter* seen = probe.get();
    mRegistry.AddConverter(std::move(probe));
    mRegistry.ToJson(Point());
    EXPECT_EQ(seen->mLastRegistry, &mRegistry);
    // Cleared so that the check after FromJson cannot pass on the address left by ToJson.
    seen->mLastRegistry = nullptr;
    mRegistry.FromJson(std::string(R"({"type":"Test::Point"})"));
    EXPECT_EQ(seen->mLastRegistry, &mRegistry);
}

TEST_F(ConverterRegistryTest, ConverterMayConvertContainedObjectsThroughTheRegistry) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(60), "nested conversion");
    // The vector is filled by push_back because an initializer list copies its elements, and
    // unique_ptr cannot be copied. Box's converter goes in before Point's, which works because the
    // inner converter is looked up only during a conversion.
    mRegistry.AddConverters([] {
        std::vector<std::unique_ptr<Tervan::Converter>> converters;
        converters.push_back(std::make_unique<BoxConverter>());
        converters.push_back(std::make_unique<ToFromJsonConverter<Point>>());
        return converters;
    }());
    Box box;
    box.mContent = std::make_unique<Point>(3);
    const rapidjson::Document json = mRegistry.ToJson(box);
    EXPECT_EQ(Compact(json), R"({"type":"Test::Box","content":{"type":"Test::Point","x":3}})");

    const auto back = mRegistry.FromJson(json);
    const auto& content = *dynamic_cast<const Box&>(*back).mContent;
    EXPECT_EQ(dynamic_cast<const Point&>(content).mX, 3);
}

TEST_F(ConverterRegistryTest, RefusesTextAndObjectsItCannotConvert) {
    // With Point registered, the cases that expect kNoConverter fail because of their type text
    // and not because the registry is empty.
    mRegistry.AddConverter(std::make_unique<ToFromJsonConverter<Point>>());
    // The outer object counts as one level, so 64 arrays inside it make 65. The next test uses 63
    // arrays, 64 levels in all, and is accepted.
    const std::string tooDeep =
        "{\"type\":\"Test::Point\",\"x\":1,\"deep\":" + std::string(64, '[') + std::string(64, ']') + "}";
    struct Case {
        std::string mText;
        const char* mMessage;
    };
    // The expected messages show the order of the checks: the text must parse, then the first
    // "type" member must be a string, then its exact text must be known. With "type":5 ahead of a
    // good "type", the second step fails and the later member is not tried. Case and trailing
    // spaces count in the lookup.
    const Case cases[] = {
        {"", kUnparsable},
        {" \t\r\n", kUnparsable},
        {R"({"type":"Test::Point","x":1} {"type":"Test::Point","x":2})", kUnparsable},
        {R"({"type":"Test::Point","x":1)", kUnparsable},
        {tooDeep, kUnparsable},
        {"{}", kNoTypeMember},
        {R"({"type":5,"x":1})", kNoTypeMember},
        {R"({"type":null})", kNoTypeMember},
        {R"({"type":{"name":"Test::Point"}})", kNoTypeMember},
        {R"({"Type":"Test::Point","x":1})", kNoTypeMember},
        {R"({"type":5,"type":"Test::Point","x":1})", kNoTypeMember},
        {R"(["Test::Point"])", kNoTypeMember},
        {R"("Test::Point")", kNoTypeMember},
        {"42", kNoTypeMember},
        {"null", kNoTypeMember},
        {R"({"type":"test::point","x":1})", kNoConverter},
        {R"({"type":"Test::Point ","x":1})", kNoConverter},
        {R"({"type":"","x":1})", kNoConverter},
        {R"({"type":"Test::Other"})", kNoConverter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mText);
        EXPECT_THAT([&] { mRegistry.FromJson(c.mText); }, ThrowsMessage<std::runtime_error>(StrEq(c.mMessage)));
    }
}

TEST_F(ConverterRegistryTest, NestingUpToTheLimitIsAccepted) {
    mRegistry.AddConverter(std::make_unique<ToFromJsonConverter<Point>>());
    const std::string deep =
        "{\"type\":\"Test::Point\",\"x\":1,\"deep\":" + std::string(63, '[') + std::string(63, ']') + "}";
    EXPECT_EQ(dynamic_cast<const Point&>(*mRegistry.FromJson(deep)).mX, 1);
}

TEST_F(ConverterRegistryTest, TheFirstTypeMemberChoosesTheConverter) {
    mRegistry.AddConverter(std::make_unique<ToFromJsonConverter<Point>>());
    const auto object = mRegistry.FromJson(std::string(R"({"type":"Test::Point","type":"Test::Other","x":4})"));
    EXPECT_EQ(dynamic_cast<const Point&>(*object).mX, 4);
}

TEST_F(ConverterRegistryTest, TypeTextWithAnEmbeddedNulIsNotTruncated) {
    mRegistry.AddConverter(std::make_unique<ToFromJsonConverter<Point>>());
    // The raw string leaves the escape for the JSON parser, which turns it into a zero character.
    // A lookup that treated the name as a C string would see just "Test::Point" and find a
    // converter.
    EXPECT_THAT([&] { mRegistry.FromJson(std::string(R"({"type":"Test::Point\u0000more","x":1})")); },
                ThrowsMessage<std::runtime_error>(StrEq(kNoConverter)));
}

TEST_F(ConverterRegistryTest, ToJsonOfAnUnregisteredClassIsRefused) {
    mRegistry.AddConverter(std::make_unique<ToFromJsonConverter<Point>>());
    EXPECT_THAT([&] { mRegistry.ToJson(Other()); }, ThrowsMessage<std::runtime_error>(StrEq(kNoConverter)));
    // Same text as a registered class is not enough.
    EXPECT_THAT([&] { mRegistry.ToJson(Twin()); }, ThrowsMessage<std::runtime_error>(StrEq(kNoConverter)));
}

TEST_F(ConverterRegistryTest, ReplacingAConverterDestroysTheEarlierOneAtOnce) {
    mRegistry.AddConverter(std::make_unique<ProbeConverter>(Point::TypeId(), "first", &mDestroyed));
    EXPECT_EQ(ByLabel(mRegistry.ToJson(Point())), "first");

    mRegistry.AddConverter(std::make_unique<ProbeConverter>(Point::TypeId(), "second", &mDestroyed));
    // No conversion is running, so nothing else keeps the first converter, and it must be gone by
    // the time AddConverter returns.
    EXPECT_EQ(mDestroyed, 1);
    EXPECT_EQ(ByLabel(mRegistry.ToJson(Point())), "second");
    // Reading finds its converter by text and writing by id, so a replacement has to take effect
    // in both lookups.
    EXPECT_EQ(MadeBy(mRegistry.FromJson(std::string(R"({"type":"Test::Point"})"))), "second");
}

TEST(ConverterRegistryLifetimeTest, DestroyingTheRegistryDestroysItsConverters) {
    std::atomic<int> destroyed = 0;
    {
        ConverterRegistry registry;
        registry.AddConverter(std::make_unique<ProbeConverter>(Point::TypeId(), "point", &destroyed));
        registry.AddConverter(std::make_unique<ProbeConverter>(Other::TypeId(), "other", &destroyed));
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 2);
}

TEST_F(ConverterRegistryTest, EqualTextWithDifferentTypeIdsKeepsBothConvertersAndReadsTheLastAdded) {
    mRegistry.AddConverter(std::make_unique<ToFromJsonConverter<Point>>());
    mRegistry.AddConverter(std::make_unique<ToFromJsonConverter<Twin>>());
    // Writing goes by type id, so the two converters do not displace each other although their
    // text is equal.
    EXPECT_EQ(Compact(mRegistry.ToJson(Point(1))), R"({"type":"Test::Point","x":1})");
    EXPECT_EQ(Compact(mRegistry.ToJson(Twin())), R"({"type":"Test::Point","x":0,"twin":true})");

    const std::string text = R"({"type":"Test::Point","x":9})";
    // One text can lead to only one converter, and the last one added takes it.
    const auto read = mRegistry.FromJson(text);
    EXPECT_EQ(read->GetTypeId(), Twin::TypeId());
    EXPECT_NE(dynamic_cast<const Twin*>(read.get()), nullptr);

    // Adding Point's converter again makes the text name Point once more.
    mRegistry.AddConverter(std::make_unique<ToFromJsonConverter<Point>>());
    EXPECT_EQ(mRegistry.FromJson(text)->GetTypeId(), Point::TypeId());
    EXPECT_EQ(Compact(mRegistry.ToJson(Twin())), R"({"type":"Test::Point","x":0,"twin":true})");
}

TEST_F(ConverterRegistryTest, RefusedConverterLeavesTheRegistryAsItWas) {
    mRegistry.AddConverter(std::make_unique<ProbeConverter>(Point::TypeId(), "kept", &mDestroyed));

    EXPECT_THAT([&] { mRegistry.AddConverter(nullptr); },
                ThrowsMessage<std::runtime_error>(StrEq("Cannot UniquePtrCast nullptr")));

    std::unique_ptr<Tervan::Converter> plain = std::make_unique<PlainConverter>(Point::TypeId());
    // std::move is only a cast to an rvalue reference. For plain to be non-null below,
    // AddConverter must leave the pointer alone until the type check has passed; a by-value
    // parameter would have emptied it.
    EXPECT_THAT([&] { mRegistry.AddConverter(std::move(plain)); },
                ThrowsMessage<std::runtime_error>(StrEq("UniquePtrCast failed")));
    EXPECT_NE(plain, nullptr); // NOLINT(bugprone-use-after-move): still the caller's to destroy

    EXPECT_EQ(mDestroyed, 0);
    EXPECT_EQ(ByLabel(mRegistry.ToJson(Point())), "kept");
    EXPECT_EQ(MadeBy(mRegistry.FromJson(std::string(R"({"type":"Test::Point"})"))), "kept");
}

TEST_F(ConverterRegistryTest, AddConvertersStopsAtANullElement) {
    std::vector<std::unique_ptr<Tervan::Converter>> converters;
    converters.push_back(std::make_unique<ProbeConverter>(Point::TypeId(), "point", &mDestroyed));
    converters.push_back(nullptr);
    converters.push_back(std::make_unique<ProbeConverter>(Other::TypeId(), "other", &mDestroyed));

    // Elements are taken in order. The first is registered, the null one throws and the third is
    // not reached, so a failed call leaves the earlier elements registered.
    EXPECT_THAT([&] { mRegistry.AddConverters(std::move(converters)); },
                ThrowsMessage<std::runtime_error>(StrEq("Cannot UniquePtrCast nullptr")));
    EXPECT_EQ(mDestroyed, 0);
    EXPECT_EQ(ByLabel(mRegistry.ToJson(Point())), "point");
    EXPECT_THAT([&] { mRegistry.ToJson(Other()); }, ThrowsMessage<std::runtime_error>(StrEq(kNoConverter)));
    // Pointers are moved out of the elements, but the vector itself is neither emptied nor
    // shortened. The caller can see from the null slots how far the call got.
    ASSERT_EQ(converters.size(), 3u); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(converters[0], nullptr);
    EXPECT_NE(converters[2], nullptr);
}

TEST_F(ConverterRegistryTest, AddConvertersDestroysTheElementItCannotRegister) {
    std::atomic<int> plainDestroyed = 0;
    std::vector<std::unique_ptr<Tervan::Converter>> converters;
    converters.push_back(std::make_unique<ProbeConverter>(Point::TypeId(), "point", &mDestroyed));
    converters.push_back(std::make_unique<PlainConverter>(Other::TypeId(), &plainDestroyed));
    converters.push_back(std::make_unique<ProbeConverter>(Other::TypeId(), "other", &mDestroyed));

    EXPECT_THAT([&] { mRegistry.AddConverters(std::move(converters)); },
                ThrowsMessage<std::runtime_error>(StrEq("UniquePtrCast failed")));
    // Unlike a refused AddConverter call, where the caller keeps the converter, here the element
    // was already taken out of the vector. It is destroyed with the error, and its slot is null.
    EXPECT_EQ(plainDestroyed, 1);
    EXPECT_EQ(mDestroyed, 0);
    EXPECT_EQ(converters[1], nullptr); // NOLINT(bugprone-use-after-move)
    EXPECT_NE(converters[2], nullptr);
    EXPECT_THAT([&] { mRegistry.ToJson(Other()); }, ThrowsMessage<std::runtime_error>(StrEq(kNoConverter)));
}

TEST_F(ConverterRegistryTest, ErrorsInsideAConverterPassThroughUnchanged) {
    mRegistry.AddConverter(std::make_unique<ThrowingConverter>());
    EXPECT_THAT([&] { mRegistry.ToJson(Point()); }, ThrowsMessage<Tervan::TervanException>(StrEq("converter failed")));
    // Caught by hand because ConverterFault has no what() text for ThrowsMessage to compare.
    try {
        mRegistry.FromJson(std::string(R"({"type":"Test::Point"})"));
        ADD_FAILURE() << "no error";
    } catch (const ConverterFault& fault) {
        EXPECT_EQ(fault.mCode, 7);
    }
    // The registry is still usable: nothing was left locked.
    mRegistry.AddConverter(std::make_unique<ToFromJsonConverter<Point>>());
    EXPECT_EQ(Compact(mRegistry.ToJson(Point(2))), R"({"type":"Test::Point","x":2})");
}

// A conversion running on one thread keeps its converter alive while another thread replaces it.
TEST(ConverterRegistryConcurrencyTest, ReplacingAConverterWhileItConvertsKeepsItAliveUntilTheConversionEnds) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(60), "replace while converting");
    enum class Direction { kToJson, kFromJson };
    for (const Direction direction : {Direction::kToJson, Direction::kFromJson}) {
        SCOPED_TRACE(direction == Direction::kToJson ? "ToJson" : "FromJson");
        // The counter and the gate are declared before the registry and so outlive it. Its
        // converters hold pointers to both, and their destructors write to the counter.
        std::atomic<int> destroyed = 0;
        Gate gate;
        ConverterRegistry registry;
        registry.AddConverter(std::make_unique<ProbeConverter>(Point::TypeId(), Label(1), &destroyed, &gate));

        std::string seenByBlocked;
        std::thread blocked([&] {
            if (direction == Direction::kToJson) {
                seenByBlocked = ByLabel(registry.ToJson(Point()));
            } else {
                seenByBlocked = MadeBy(registry.FromJson(std::string(R"({"type":"Test::Point"})")));
            }
        });
        // Returns once the other thread is inside the converter, so the replacement below is
        // certain to meet a running conversion.
        gate.mEntered.wait();

        // This converter gets no gate, otherwise the conversions on this thread would wait for a
        // release that comes later. The call must also return while the first conversion is still
        // held, or the test would deadlock until the watchdog acts.
        registry.AddConverter(std::make_unique<ProbeConverter>(Point::TypeId(), Label(2), &destroyed));
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(ByLabel(registry.ToJson(Point())), Label(2));
        EXPECT_EQ(MadeBy(registry.FromJson(std::string(R"({"type":"Test::Point"})"))), Label(2));

        gate.mRelease.count_down();
        blocked.join();
        EXPECT_EQ(seenByBlocked, Label(1));
        // The first converter goes when its conversion ends; the second still belongs to the
        // registry, so the count is one and not two. The join above also makes seenByBlocked
        // readable here without a lock.
        EXPECT_EQ(destroyed, 1);
    }
}

TEST_F(ConverterRegistryTest, ConcurrentConversionsAndReplacementsStaySound) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120), "conversion stress");
    constexpr int kConverters = 4;
    constexpr int kConversions = 2000;
    constexpr int kReplacements = 500;
    mRegistry.AddConverter(std::make_unique<ProbeConverter>(Point::TypeId(), Label(0), &mDestroyed));

    // Counts the four converting threads and the replacing one, so that all five begin together.
    std::barrier start(kConverters + 1);
    std::atomic<int> wrongResults = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kConverters; ++t) {
        // t is captured by value because the loop changes it while the thread runs. The other
        // captures are references, which stay valid because the threads are joined before the
        // function ends.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kConversions; ++i) {
                // Alternates the direction, with neighbouring threads out of step: at i = 0 thread
                // 0 writes and thread 1 reads.
                const std::string label = (i + t) % 2 == 0
                                              ? ByLabel(mRegistry.ToJson(Point()))
                                              : MadeBy(mRegistry.FromJson(std::string(R"({"type":"Test::Point"})")));
                // With position 0, rfind tests only for a prefix. The number after it is not
                // checked, as a replacement may happen at any moment.
                if (label.rfind("converter number ", 0) != 0) {
                    ++wrongResults;
                }
            }
        });
    }
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 1; i <= kReplacements; ++i) {
            mRegistry.AddConverter(std::make_unique<ProbeConverter>(Point::TypeId(), Label(i), &mDestroyed));
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrongResults, 0);
    // Label(0) and 500 replacements make 501 converters, of which just the last is still
    // registered, so 500 have been destroyed.
    EXPECT_EQ(mDestroyed, kReplacements);
    EXPECT_EQ(ByLabel(mRegistry.ToJson(Point())), Label(kReplacements));
}

struct Base {
    // The virtual destructor lets a unique_ptr<Base> destroy the derived object, and it makes the
    // type polymorphic, which dynamic_cast from a base needs.
    virtual ~Base() = default;
};
struct Derived : Base {
    explicit Derived(bool* destroyed = nullptr) : mDestroyed(destroyed) {}
    ~Derived() override {
        if (mDestroyed != nullptr) {
            *mDestroyed = true;
        }
    }
    bool* mDestroyed;
};
struct Unrelated : Base {};

TEST(UniquePtrCastTest, MovesOwnershipToTheDerivedType) {
    bool destroyed = false;
    std::unique_ptr<Base> base = std::make_unique<Derived>(&destroyed);
    Base* raw = base.get();
    std::unique_ptr<Derived> derived = UniquePtrCast<Derived>(std::move(base));
    EXPECT_EQ(base, nullptr); // NOLINT(bugprone-use-after-move)
    // The same address shows that ownership moved and the object was not copied.
    EXPECT_EQ(derived.get(), raw);
    derived.reset();
    EXPECT_TRUE(destroyed);
}

TEST(UniquePtrCastTest, NullIsRefused) {
    std::unique_ptr<Base> empty;
    EXPECT_THAT([&] { UniquePtrCast<Derived>(std::move(empty)); },
                ThrowsMessage<std::runtime_error>(StrEq("Cannot UniquePtrCast nullptr")));
}

TEST(UniquePtrCastTest, WrongTypeIsRefusedAndStaysWithItsOwner) {
    // Unrelated also derives from Base, so the mismatch with Derived shows only when the object is
    // checked at run time.
    std::unique_ptr<Base> base = std::make_unique<Unrelated>();
    Base* raw = base.get();
    EXPECT_THAT([&] { UniquePtrCast<Derived>(std::move(base)); },
                ThrowsMessage<std::runtime_error>(StrEq("UniquePtrCast failed")));
    EXPECT_EQ(base.get(), raw); // NOLINT(bugprone-use-after-move)
}

} // namespace
