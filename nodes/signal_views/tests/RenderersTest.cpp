/*
 * Drives the analog and digital renderer kernels through a node harness and checks the drawings
 * they send against fixed expectations and slow reference computations. A test typically cuts
 * samples or levels into chunks, puts the collection behind a store interface, gives that to a
 * Renderer and reads back the one record that both outputs receive. The references work in integer
 * ticks with the plot given as a left edge and a number of ticks per pixel, so they share no
 * arithmetic with the drawing code. Random tests use fixed seeds, so adding or moving a draw
 * changes the cases that follow it. The last test swaps the interface from a second thread while
 * requests are answered.
 */
#include "graph/records/render/AnalogRenderData.h"
#include "graph/records/render/AnalogRenderDataJsonConverter.h"
#include "graph/engine/Api.h"
#include "graph/records/BitState.h"
#include "graph/records/render/DigitalPrimitive.h"
#include "graph/records/render/DigitalPrimitiveType.h"
#include "graph/records/render/DigitalRenderData.h"
#include "graph/records/render/RenderRequestData.h"
#include "graph/records/VectorData.h"
#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/ByteArray.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "sample_data/RunLength.h"
#include "sample_data/SampleSequence.h"
#include "signal_views/AnalogRenderer.h"
#include "signal_views/DigitalRenderer.h"
#include "signal_views/RenderWidthLimit.h"
#include "stores/AnalogStoreApi.h"
#include "stores/DigitalStoreApi.h"
#include "support/DigitalChunks.h"
#include "support/JsonTestSupport.h"
#include "support/NodeHarness.h"
#include "support/Watchdog.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {
// The folder's test files compile as one batch and their helpers share short names: this file's have a namespace of
// their own.
namespace RendererTesting {

using Tervan::GraphTime;
using Tervan::SamplingConfiguration;
using Tervan::Digital::BitState;
using Tervan::Graph::AnalogData;
using Tervan::Graph::AnalogDataCollection;
using Tervan::Graph::AnalogRenderData;
using Tervan::Graph::AnalogStoreApi;
using Tervan::Graph::Api;
using Tervan::Graph::DigitalData;
using Tervan::Graph::DigitalDataCollection;
using Tervan::Graph::DigitalPrimitiveType;
using Tervan::Graph::DigitalRenderData;
using Tervan::Graph::DigitalStoreApi;
using Tervan::Graph::Line;
using Tervan::Graph::Point;
using Tervan::Graph::RenderRequestData;
using Tervan::Graph::VectorData;
using TestSupport::NodeHarness;
using TestSupport::RuntimeErrorMessage;

constexpr BitState kLow = Tervan::Digital::BitState_impl::Low;
constexpr BitState kHigh = Tervan::Digital::BitState_impl::High;

// Tests choose between the two kinds by comparing these with a std::string, which compares the
// text and not the pointers.
constexpr const char* kAnalogType = "Tervan::Graph::AnalogRenderer";
constexpr const char* kDigitalType = "Tervan::Graph::DigitalRenderer";

// The test stores take 1024 samples per second from time zero, and request times are whole ticks of 1/16384 s (a
// sixteenth of a sample): every time the renderers compute is then exact, so references in integers agree with them.
constexpr double kRate = 1024.0;
constexpr int64_t kTicksPerSample = 16;
constexpr double kTicksPerSecond = kRate * kTicksPerSample;

// 16384 is a power of two, so dividing a whole tick count by it only changes the exponent: nothing
// is rounded as long as the count fits the 53 bits of a double.
double Seconds(int64_t ticks) {
    return static_cast<double>(ticks) / kTicksPerSecond;
}

// Passes its values through as they are, so a test can ask for a left edge or a scale that is
// infinite or not a number, which whole ticks cannot express.
std::shared_ptr<const RenderRequestData> Request(uint64_t id,
                                                 uint64_t widthPx,
                                                 const GraphTime& leftEdgeTime,
                                                 double secondsPerPx) {
    return std::make_shared<const RenderRequestData>(id, widthPx, leftEdgeTime, secondsPerPx);
}

// The scale reads directly in samples: 16 ticks per pixel is one sample per pixel, 8 is half a
// sample, 256 is sixteen samples. A negative `leftTicks` puts the left edge before the first
// stored sample.
std::shared_ptr<const RenderRequestData> TickRequest(uint64_t id,
                                                     uint64_t widthPx,
                                                     int64_t leftTicks,
                                                     int64_t ticksPerPx) {
    return Request(id, widthPx, GraphTime(Seconds(leftTicks)), Seconds(ticksPerPx));
}

// Chunk sizes adding up to `total`, now and then a chunk without samples among them.
std::vector<size_t> RandomChunkSizes(std::mt19937_64& random, size_t total) {
    std::vector<size_t> sizes;
    size_t left = total;
    while (left > 0) {
        // About one round in ten puts an empty chunk in front of the next filled one. The last
        // chunk therefore holds samples, and a total of 0 gives an empty list, which the
        // collection makers below turn into a single chunk.
        if (random() % 10 == 0) {
            sizes.push_back(0);
        }
        // At least one sample is taken per round, so the loop ends, and the minimum keeps the
        // sizes from adding up to more than `total`. Sizes range from 1 to 300.
        const size_t size = std::min<size_t>(left, 1 + random() % 300);
        sizes.push_back(size);
        left -= size;
    }
    return sizes;
}

// A collection holding `samples`, cut into chunks of `sizes` (one chunk when empty), with the test sampling
// configuration unless `rate` is empty.
AnalogDataCollection MakeAnalogCollection(const std::vector<int16_t>& samples,
                                          std::vector<size_t> sizes = {},
                                          std::optional<double> rate = kRate) {
    AnalogDataCollection collection(AnalogDataCollection::Configuration{});
    // Without a rate the collection gets no sampling configuration at all, which is a different
    // case from a rate of 0 or below: those are handed to the collection like any other.
    if (rate) {
        collection.SetSamplingConfiguration(SamplingConfiguration{*rate, GraphTime()});
    }
    if (sizes.empty()) {
        sizes.push_back(samples.size());
    }
    // `first` is the running start of the next chunk. The sizes must not add up to more than the
    // samples held, because the iterators below are not checked; samples left over at the end
    // would simply not be stored.
    size_t first = 0;
    for (const size_t size : sizes) {
        auto chunk = std::make_shared<const std::vector<int16_t>>(
            samples.begin() + static_cast<ptrdiff_t>(first), samples.begin() + static_cast<ptrdiff_t>(first + size));
        collection.AddData(std::make_shared<const AnalogData>(std::move(chunk)));
        first += size;
    }
    return collection;
}

// A chunk of the levels [first, end), run-length encoded; a chunk without samples for an empty range.
std::shared_ptr<const DigitalData> DigitalChunk(const std::vector<BitState>& levels, size_t first, size_t end) {
    // `first` must not lie past the levels and `end` must not lie before `first`: subspan requires
    // the one, and the unsigned difference would wrap on the other.
    return TestSupport::DigitalChunkOfLevels(std::span(levels).subspan(first, end - first), 1024);
}

// The digital counterpart of MakeAnalogCollection, with the same rules for `sizes` and `rate`.
DigitalDataCollection MakeDigitalCollection(const std::vector<BitState>& levels,
                                            std::vector<size_t> sizes = {},
                                            std::optional<double> rate = kRate) {
    DigitalDataCollection collection(DigitalDataCollection::Configuration{});
    if (rate) {
        collection.SetSamplingConfiguration(SamplingConfiguration{*rate, GraphTime()});
    }
    if (sizes.empty()) {
        sizes.push_back(levels.size());
    }
    size_t first = 0;
    for (const size_t size : sizes) {
        collection.AddData(DigitalChunk(levels, first, first + size));
        first += size;
    }
    return collection;
}

// "LLH" gives Low, Low, High.
std::vector<BitState> Levels(const std::string& text) {
    std::vector<BitState> levels;
    for (const char c : text) {
        // Any character other than 'H' counts as Low, so a typing error in a test string gives a
        // low sample and no failure.
        levels.push_back(c == 'H' ? kHigh : kLow);
    }
    return levels;
}

// A renderer with "in", outputs "out" 0 and 3 and the interface given, started when it can be.
class Renderer {
public:
    // The pipes and the interface go in before Start, because a node lacking any of them does not
    // become valid. The result of Start is not looked at here; a test that cares asks the harness.
    // Outputs 0 and 3 leave a gap between them, so a kernel that served only consecutive outputs
    // would show up in Answer.
    Renderer(const std::string& type, std::unique_ptr<Api> api) : mHarness(type) {
        mHarness.AttachInput("in");
        mHarness.AttachOutput("out", 0);
        mHarness.AttachOutput("out", 3);
        if (api) {
            mHarness.SetApi(std::move(api));
        }
        mHarness.Start();
    }

    // The one result the request gets, which both outputs must receive as the same record.
    template <typename Result>
    std::shared_ptr<const Result> Answer(const std::shared_ptr<const RenderRequestData>& request) {
        // The request is pushed and the node run until nothing is waiting, then both outputs are
        // emptied. Since the outputs are emptied on each call, one Renderer can answer many
        // requests in turn without seeing an earlier result again.
        mHarness.Push(request);
        mHarness.RunUntilIdle();
        const auto first = mHarness.TakeOutput("out", 0);
        const auto second = mHarness.TakeOutput("out", 3);
        // The elements are shared pointers, so this compares identity: two equal but separate
        // records would fail.
        EXPECT_EQ(first, second) << "every output gets the same record";
        if (first.size() != 1 || first[0]->GetTypeId() != Result::TypeId()) {
            ADD_FAILURE() << "expected exactly one " << Result::TypeId().GetName() << ", got " << first.size()
                          << " records";
            // The test has already failed at this point. An empty record is returned in place of
            // null so that callers can dereference the result without a check of their own.
            return std::make_shared<const Result>();
        }
        // The static cast is valid because the type id was compared just above.
        return std::static_pointer_cast<const Result>(first[0]);
    }

    // Open to the tests, which need it to run single passes, clear the interface or ask for
    // validity.
    NodeHarness mHarness;
};

// Builds a fresh node for the one request. Tests that send many requests keep a Renderer instead,
// which also covers state carried from one request to the next.
std::shared_ptr<const AnalogRenderData> RenderAnalog(const AnalogDataCollection& collection,
                                                     const std::shared_ptr<const RenderRequestData>& request) {
    Renderer renderer(kAnalogType, std::make_unique<AnalogStoreApi>(collection));
    return renderer.Answer<AnalogRenderData>(request);
}

std::shared_ptr<const DigitalRenderData> RenderDigital(const DigitalDataCollection& collection,
                                                       const std::shared_ptr<const RenderRequestData>& request) {
    Renderer renderer(kDigitalType, std::make_unique<DigitalStoreApi>(collection));
    return renderer.Answer<DigitalRenderData>(request);
}

// Besides the id, every drawing field must have its empty value, including the rate and first time
// of the value set. A result that lost its lines but kept a sample rate is thus not accepted.
bool IsIdOnly(const AnalogRenderData& result, uint64_t id) {
    return result.mId == id && result.mLines.empty() && result.mLineStrip.empty() && result.mValueSet.mValues.empty() &&
           result.mValueSet.mSampleRate == 0.0 && result.mValueSet.mFirstSampleTime == GraphTime();
}

// The starting pixel counts too: a plot wholly before the data has no primitives but a starting
// pixel equal to its width, so it does not pass as id only unless that width is 0.
bool IsIdOnly(const DigitalRenderData& result, uint64_t id) {
    return result.mId == id && result.mStartingPx == 0 && result.mDigitalPrimitives.empty();
}

// The same picture, bit for bit.
void ExpectSameRender(const AnalogRenderData& left, const AnalogRenderData& right, const std::string& context) {
    // The size check must stop the function, since the loop below indexes both sides by the size
    // of the left one. ASSERT_EQ returns only from this helper, so the calling test goes on. The
    // ids are not compared, which lets one picture serve as the reference for requests with
    // different ids.
    ASSERT_EQ(left.mLines.size(), right.mLines.size()) << context;
    for (size_t i = 0; i < left.mLines.size(); ++i) {
        // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different, and
        // not-a-number values with the same bits count as equal.
        EXPECT_TRUE(std::memcmp(&left.mLines[i], &right.mLines[i], sizeof(Line)) == 0) << context << " line " << i;
    }
    ASSERT_EQ(left.mLineStrip.size(), right.mLineStrip.size()) << context;
    for (size_t i = 0; i < left.mLineStrip.size(); ++i) {
        EXPECT_TRUE(std::memcmp(&left.mLineStrip[i], &right.mLineStrip[i], sizeof(Point)) == 0)
            << context << " point " << i;
    }
    EXPECT_EQ(left.mValueSet.mValues, right.mValueSet.mValues) << context;
    EXPECT_EQ(left.mValueSet.mSampleRate, right.mValueSet.mSampleRate) << context;
    EXPECT_TRUE(left.mValueSet.mFirstSampleTime == right.mValueSet.mFirstSampleTime) << context;
}

using Primitives = std::vector<std::pair<DigitalPrimitiveType, uint32_t>>;

// Reduces the result to pairs of type and width so that a whole picture can be compared with a
// literal list and printed by the test library when it differs.
Primitives PrimitivesOf(const DigitalRenderData& result) {
    Primitives primitives;
    for (const auto& primitive : result.mDigitalPrimitives) {
        primitives.emplace_back(primitive.mType, primitive.mWidthPx);
    }
    return primitives;
}

constexpr auto kL = DigitalPrimitiveType::AlwaysLow;
constexpr auto kH = DigitalPrimitiveType::AlwaysHigh;
constexpr auto kT = DigitalPrimitiveType::OneOrMoreTransitions;

std::vector<int16_t> RandomWalk(std::mt19937_64& random, size_t count) {
    std::vector<int16_t> samples(count);
    // The walk starts between -1000 and 999 and moves by -100 to 100 per sample. The clamp to
    // 30000 either way keeps the narrowing to 16 bits from wrapping.
    int value = static_cast<int>(random() % 2000) - 1000;
    for (auto& sample : samples) {
        value = std::clamp(value + static_cast<int>(random() % 201) - 100, -30000, 30000);
        sample = static_cast<int16_t>(value);
    }
    return samples;
}

// ---- Both node kinds

struct KindCase {
    // Creates the kernel and also selects the branch in tests that treat the two kinds
    // differently.
    std::string type;
    // The interface name the node's state must list as accepted.
    std::string api;
    // The record name the output port and the second converter must report.
    std::string result;
};

// Tests loop over this list but decide with a single comparison against the analog name, so a
// further kind added here would run through their digital branches.
const std::vector<KindCase>& Kinds() {
    static const std::vector<KindCase> kinds{
        {kAnalogType, "Tervan::Graph::AnalogStoreApi", "Tervan::Graph::AnalogRenderData"},
        {kDigitalType, "Tervan::Graph::DigitalStoreApi", "Tervan::Graph::DigitalRenderData"},
    };
    return kinds;
}

// The contents matter to SetApiRefusesNullAndForeignInterfacesKeepingTheHeldOne, which expects
// four points from the analog store and a change between the second and third sample from the
// digital one.
std::unique_ptr<Api> InterfaceFor(const std::string& type) {
    if (type == kAnalogType) {
        return std::make_unique<AnalogStoreApi>(MakeAnalogCollection({1, 2, 3, 4}));
    }
    return std::make_unique<DigitalStoreApi>(MakeDigitalCollection(Levels("LLHH")));
}

// A real interface object of the wrong type, so that a refusal is caused by its type and not by a
// null pointer.
std::unique_ptr<Api> ForeignInterfaceFor(const std::string& type) {
    return InterfaceFor(type == kAnalogType ? kDigitalType : kAnalogType);
}

TEST(RenderersTest, InitialStatesDeclarePortsAndTheAcceptedInterface) {
    for (const auto& kind : Kinds()) {
        NodeHarness harness(kind.type);
        EXPECT_EQ(harness.GetKernel().GetTypeId().GetName(), kind.type);
        // The state is compared as text, so key order and spacing count. Only the names of the
        // kind, its interface and its result vary; the output length of 1000 is what makes index
        // 3, used by Renderer, a valid one.
        EXPECT_EQ(harness.GetStateJson(),
                  R"({"type":"Tervan::Graph::NodeState","name":"unnamed","category":"Node","memoryBytes":0,)"
                  R"("executionState":"Invalid","executionPriority":0,"apiProvided":null,)"
                  R"("apisAccepted":{"compatibleTypes":[")" +
                      kind.api +
                      R"("],"connectedIndexes":[],"highestValidIndex":0},)"
                      R"("inputPorts":{"in":{"length":1,"supportedDataTypes":)"
                      R"(["Tervan::Graph::RenderRequestData"],"attachedIndexes":[]}},)"
                      R"("outputPorts":{"out":{"length":1000,"supportedDataTypes":[")" +
                      kind.result + R"("],"attachedIndexes":[]}},"serializationStatus":null})")
            << kind.type;
        std::vector<std::string> converters;
        for (const auto& converter : harness.GetKernel().GetConverters()) {
            converters.push_back(converter->GetTypeName());
        }
        // The converter order is part of the expectation: request first, then result.
        EXPECT_EQ(converters, (std::vector<std::string>{"Tervan::Graph::RenderRequestData", kind.result})) << kind.type;
        EXPECT_EQ(harness.GetKernel().GetApi(), nullptr) << kind.type;
    }
}

TEST(RenderersTest, RunOnlyWithOneInputAnOutputAndAStoreInterface) {
    struct Case {
        const char* description;
        bool input;
        bool output;
        bool api;
        bool valid;
    };
    // The three middle rows each leave out exactly one of the three prerequisites, so a failing
    // row names the one that is not enforced.
    const std::vector<Case> cases{
        {"nothing", false, false, false, false},     {"no interface", true, true, false, false},
        {"no input pipe", false, true, true, false}, {"no output pipe", true, false, true, false},
        {"everything", true, true, true, true},
    };
    for (const auto& kind : Kinds()) {
        for (const auto& c : cases) {
            NodeHarness harness(kind.type);
            if (c.input) {
                harness.AttachInput("in");
            }
            if (c.output) {
                harness.AttachOutput("out", 0);
            }
            if (c.api) {
                harness.SetApi(InterfaceFor(kind.type));
            }
            EXPECT_EQ(harness.Start(), c.valid) << kind.type << ": " << c.description;
        }
    }
}

TEST(RenderersTest, SetApiRefusesNullAndForeignInterfacesKeepingTheHeldOne) {
    for (const auto& kind : Kinds()) {
        Renderer renderer(kind.type, InterfaceFor(kind.type));
        auto& kernel = renderer.mHarness.GetKernel();
        // Null and a foreign type are told apart by their messages. Both calls must throw before
        // the held interface is replaced, which the checks after them rely on.
        EXPECT_EQ(RuntimeErrorMessage([&] { kernel.SetApi(nullptr, 0); }), "Cannot UniquePtrCast nullptr") << kind.type;
        EXPECT_EQ(RuntimeErrorMessage([&] { kernel.SetApi(ForeignInterfaceFor(kind.type), 0); }),
                  "UniquePtrCast failed")
            << kind.type;
        EXPECT_TRUE(renderer.mHarness.IsValid()) << kind.type;

        // The interface held before still answers: four samples drawn one sample per pixel.
        const auto request = TickRequest(5, 4, 0, kTicksPerSample);
        // At one sample per pixel the analog drawing is a strip of samples. The ten samples of
        // padding on each side are cut to what the store holds, so four points come back and not
        // 24.
        if (kind.type == kAnalogType) {
            EXPECT_EQ(renderer.Answer<AnalogRenderData>(request)->mLineStrip.size(), 4u);
        } else {
            // The levels LLHH first give two low and two high pixels. The first high pixel follows
            // a low one and is turned into a transition, which leaves widths 2, 1 and 1.
            EXPECT_EQ(PrimitivesOf(*renderer.Answer<DigitalRenderData>(request)),
                      (Primitives{{kL, 2}, {kT, 1}, {kH, 1}}));
        }
    }
}

TEST(RenderersTest, AnotherRecordFailsThePassIsConsumedAndTheNextRequestIsAnswered) {
    for (const auto& kind : Kinds()) {
        Renderer renderer(kind.type, InterfaceFor(kind.type));
        auto& harness = renderer.mHarness;
        // Runs a pass directly, without waiting input, where Answer would first push a request.
        harness.Execute();
        EXPECT_TRUE(harness.TakeOutput("out", 0).empty()) << "nothing waiting, nothing sent";

        harness.Push(std::make_shared<const VectorData<int16_t>>(std::vector<int16_t>{1}));
        const std::string name = kind.type == kAnalogType ? "AnalogRenderer" : "DigitalRenderer";
        EXPECT_EQ(RuntimeErrorMessage([&] { harness.Execute(); }),
                  name + " requires data of type Tervan::Graph::RenderRequest");
        EXPECT_TRUE(harness.TakeOutput("out", 0).empty());
        // If the refused record stayed in the queue, each later pass would fail on it again and
        // the request pushed below would not be reached.
        EXPECT_FALSE(harness.ShouldProcess()) << "the record is consumed";

        const auto request = TickRequest(6, 4, 0, kTicksPerSample);
        const uint64_t id = kind.type == kAnalogType ? renderer.Answer<AnalogRenderData>(request)->mId
                                                     : renderer.Answer<DigitalRenderData>(request)->mId;
        EXPECT_EQ(id, 6u);
    }
}

// A request that cannot be drawn gets one result carrying only its id.
TEST(RenderersTest, RequestsThatCannotBeDrawnGetTheirIdOnly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const GraphTime origin;
    struct Case {
        const char* description;
        uint64_t widthPx;
        GraphTime leftEdge;
        double secondsPerPx;
        // Whether the analog renderer must answer this row with the id only. A false here or in
        // `digital` means the row is not checked for that kind, not that it is expected to draw.
        bool analog;
        bool digital;
    };
    // The row with 1e300 seconds per pixel is finite, so a check for finite numbers alone lets it
    // through; it must be caught when it is turned into a time. Zero seconds per pixel is left out
    // for digital, which draws it in ZeroSecondsPerPixelDrawsEveryPixelFromTheSampleAtTheEdge.
    const std::vector<Case> cases{
        {"width above the limit", Tervan::Graph::kMaxRenderWidthPx + 1, origin, 1.0 / kRate, true, true},
        {"width of 2^32", uint64_t{1} << 32, origin, 1.0 / kRate, true, true},
        {"largest width", std::numeric_limits<uint64_t>::max(), origin, 1.0 / kRate, true, true},
        {"seconds per pixel not a number", 4, origin, nan, true, true},
        {"infinite seconds per pixel", 4, origin, infinity, true, true},
        {"negative infinite seconds per pixel", 4, origin, -infinity, true, true},
        {"left edge not a number", 4, GraphTime::FromParts({0, nan}), 1.0 / kRate, true, true},
        {"left edge at the end of time", 4, GraphTime::FromParts({std::numeric_limits<int64_t>::max(), 0.0}),
         1.0 / kRate, true, true},
        {"left edge at the start of time", 4, GraphTime::FromParts({std::numeric_limits<int64_t>::min(), 0.0}),
         1.0 / kRate, true, true},
        {"pixels wider than time can count", 4, origin, 1e300, true, true},
        {"zero width", 0, origin, 1.0 / kRate, true, true},
        {"zero seconds per pixel", 4, origin, 0.0, true, false},
        {"negative seconds per pixel", 4, origin, -1.0 / kRate, true, false},
    };
    const auto analog = MakeAnalogCollection({1, 2, 3, 4, 5, 6, 7, 8});
    const auto digital = MakeDigitalCollection(Levels("LLHHLLHH"));
    // One node of each kind takes all rows, so a request that cannot be drawn must also leave its
    // node able to answer the next one.
    Renderer analogRenderer(kAnalogType, std::make_unique<AnalogStoreApi>(analog));
    Renderer digitalRenderer(kDigitalType, std::make_unique<DigitalStoreApi>(digital));
    uint64_t id = 100;
    for (const auto& c : cases) {
        // A new id per row shows that the answer belongs to this request and not to the row
        // before.
        ++id;
        const auto request = Request(id, c.widthPx, c.leftEdge, c.secondsPerPx);
        if (c.analog) {
            EXPECT_TRUE(IsIdOnly(*analogRenderer.Answer<AnalogRenderData>(request), id)) << "analog: " << c.description;
        }
        if (c.digital) {
            EXPECT_TRUE(IsIdOnly(*digitalRenderer.Answer<DigitalRenderData>(request), id))
                << "digital: " << c.description;
        }
    }
    // The widest plot accepted is drawn.
    const auto widest = TickRequest(1, Tervan::Graph::kMaxRenderWidthPx, 0, 1);
    // One tick per pixel is a sixteenth of a sample, so the eight stored samples end after 128
    // pixels. The rest of the plot is empty, and the check only asks that something was drawn.
    EXPECT_FALSE(analogRenderer.Answer<AnalogRenderData>(widest)->mLineStrip.empty());
    EXPECT_FALSE(digitalRenderer.Answer<DigitalRenderData>(widest)->mDigitalPrimitives.empty());
}

TEST(RenderersTest, StoresWithoutAUsableSamplingConfigurationGiveTheIdOnly) {
    struct Case {
        const char* description;
        std::optional<double> rate;
    };
    // A rate the store took but the reader cannot convert times with counts as none.
    const std::vector<Case> cases{{"none received", std::nullopt}, {"rate 0", 0.0}, {"negative rate", -kRate}};
    for (const auto& c : cases) {
        // Sixteen ticks per pixel over four samples draws four points when the rate is 1024, so
        // the rate is the only reason for an empty answer here.
        const auto analog = RenderAnalog(MakeAnalogCollection({1, 2, 3, 4}, {}, c.rate), TickRequest(7, 4, 0, 16));
        EXPECT_TRUE(IsIdOnly(*analog, 7)) << c.description;
    }
    const auto digital =
        RenderDigital(MakeDigitalCollection(Levels("LLHH"), {}, std::nullopt), TickRequest(8, 4, 0, 16));
    EXPECT_TRUE(IsIdOnly(*digital, 8));
}

TEST(RenderersTest, AClearedInterfaceGivesTheIdOnly) {
    for (const auto& kind : Kinds()) {
        Renderer renderer(kind.type, InterfaceFor(kind.type));
        renderer.mHarness.ClearApi();
        // Losing the interface makes the node invalid at once, without another Start.
        EXPECT_FALSE(renderer.mHarness.IsValid()) << kind.type;
        // A pass that still runs after the interface went answers without it.
        const auto request = TickRequest(9, 4, 0, kTicksPerSample);
        if (kind.type == kAnalogType) {
            EXPECT_TRUE(IsIdOnly(*renderer.Answer<AnalogRenderData>(request), 9));
        } else {
            EXPECT_TRUE(IsIdOnly(*renderer.Answer<DigitalRenderData>(request), 9));
        }
    }
}

// ---- Analog renderer

// A store of 4096 samples from time 0 (4 s), the plot 100 pixels from 1 s on.
class AnalogModeTest : public ::testing::Test {
protected:
    AnalogModeTest() : mSamples(4096) {
        // 37 and 1000 have no common factor, so the values in any 1000 consecutive samples all
        // differ. A drawing shifted by a sample therefore has wrong values and cannot match by
        // luck.
        for (size_t i = 0; i < mSamples.size(); ++i) {
            mSamples[i] = static_cast<int16_t>((i * 37) % 1000);
        }
        // The plots start at sample 1024, inside the second chunk, and at 10 samples per pixel
        // they run to 2024, so they cross the chunk edge at sample 2000.
        mCollection.emplace(MakeAnalogCollection(mSamples, {1000, 1000, 2096}));
    }

    std::shared_ptr<const AnalogRenderData> Render(double samplesPerPx) {
        // Dividing by 1024 is exact, so a scale one floating-point step away from a limit is still
        // one step away from it in the request.
        return RenderAnalog(*mCollection, Request(3, 100, GraphTime(1.0), samplesPerPx / kRate));
    }

    std::vector<int16_t> mSamples;
    // Optional because it can only be built once the constructor body has filled `mSamples`.
    std::optional<AnalogDataCollection> mCollection;
};

TEST_F(AnalogModeTest, SamplesPerPixelChooseTheDrawing) {
    enum class Drawing { Lines, Samples, Spline };
    struct Case {
        const char* description;
        double samplesPerPx;
        Drawing drawing;
        bool valueSet;
    };
    // The rows sit on and right beside each limit: above 10 samples per pixel gives lines, 1 to 10
    // inclusive gives samples, below 1 gives a spline. A value set comes with the spline from 0.2
    // down, the limit included.
    const std::vector<Case> cases{
        {"just above 10", std::nextafter(10.0, 11.0), Drawing::Lines, false},
        {"10", 10.0, Drawing::Samples, false},
        {"1", 1.0, Drawing::Samples, false},
        {"just below 1", std::nextafter(1.0, 0.0), Drawing::Spline, false},
        {"just above 0.2", std::nextafter(0.2, 1.0), Drawing::Spline, false},
        {"0.2", 0.2, Drawing::Spline, true},
        {"0.1", 0.1, Drawing::Spline, true},
    };
    for (const auto& c : cases) {
        const auto result = Render(c.samplesPerPx);
        EXPECT_EQ(result->mId, 3u);
        switch (c.drawing) {
            case Drawing::Lines:
                EXPECT_TRUE(result->mLineStrip.empty()) << c.description;
                // This scale is not a whole number of ticks, unlike those checked against the
                // integer reference, so one column less at the far end is accepted.
                EXPECT_GE(result->mLines.size(), 99u) << c.description;
                EXPECT_LE(result->mLines.size(), 100u) << c.description;
                break;
            case Drawing::Samples: {
                EXPECT_TRUE(result->mLines.empty()) << c.description;
                // Every sample of the plot and ten on each side, the first ten samples left of the edge.
                const auto samples = static_cast<size_t>(100 * c.samplesPerPx) + 20;
                // At 10 samples per pixel this is 1000 + 20 = 1020 points with the first at x =
                // -1; at 1 it is 120 points with the first at x = -10.
                ASSERT_EQ(result->mLineStrip.size(), samples) << c.description;
                EXPECT_FLOAT_EQ(result->mLineStrip[0].mX, static_cast<float>(-10.0 / c.samplesPerPx)) << c.description;
                EXPECT_EQ(result->mLineStrip[0].mY, mSamples[1024 - 10]) << c.description;
                break;
            }
            case Drawing::Spline:
                EXPECT_TRUE(result->mLines.empty()) << c.description;
                // A hundred pixels and one centre on each side make 102 points. One less is
                // accepted, since these scales are not whole ticks either.
                ASSERT_GE(result->mLineStrip.size(), 101u) << c.description;
                EXPECT_LE(result->mLineStrip.size(), 102u) << c.description;
                // Pixel centres from the one left of the plot on.
                EXPECT_EQ(result->mLineStrip[0].mX, -0.5f) << c.description;
                EXPECT_EQ(result->mLineStrip[1].mX, 0.5f) << c.description;
                break;
        }
        EXPECT_EQ(!result->mValueSet.mValues.empty(), c.valueSet) << c.description;
    }
}

TEST_F(AnalogModeTest, TheValueSetCarriesThePaddedSamplesTheirFirstTimeAndTheRate) {
    // One second is sample 1024, and 100 pixels at 0.2 hold 20 samples. With the padding the span
    // runs from sample 1014 up to, not including, 1054: forty values.
    const auto result = Render(0.2);
    // 20 samples in the plot, ten either side.
    const std::vector<int16_t> expected(mSamples.begin() + 1014, mSamples.begin() + 1054);
    EXPECT_EQ(result->mValueSet.mValues, expected);
    EXPECT_TRUE(result->mValueSet.mFirstSampleTime == GraphTime(1014.0 / kRate));
    EXPECT_EQ(result->mValueSet.mSampleRate, kRate);
}

TEST_F(AnalogModeTest, SpansThatMissTheDataGetTheIdOnly) {
    struct Case {
        const char* description;
        double leftEdgeSeconds;
        double samplesPerPx;
    };
    // The data covers 0 s up to, not including, 4 s, so a plot starting at 4 s or ending at 0 s
    // only touches it and is empty. The padding of ten samples would reach data in those touching
    // rows, so whether a plot misses the data has to be decided before padding is added.
    const std::vector<Case> cases{
        {"lines before", -10.0, 20.0},
        {"lines after", 4.0, 20.0},
        {"samples before", -1.0, 2.0},
        {"samples after", 4.5, 2.0},
        {"spline before", -1.0, 0.5},
        {"spline after", 4.0, 0.5},
        {"ending at the first sample", -100.0 * 2.0 / kRate, 2.0},
    };
    for (const auto& c : cases) {
        const auto result =
            RenderAnalog(*mCollection, Request(11, 100, GraphTime(c.leftEdgeSeconds), c.samplesPerPx / kRate));
        EXPECT_TRUE(IsIdOnly(*result, 11)) << c.description;
    }
}

TEST(AnalogRendererTest, LinesStartAtTheFirstWholePixelOfTheData) {
    std::vector<int16_t> samples(1024);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Each sample holds its own number, so the ends of a line read directly as the lowest and
        // highest sample of its column.
        samples[i] = static_cast<int16_t>(i);
    }
    const auto collection = MakeAnalogCollection(samples);
    struct Case {
        const char* description;
        int64_t leftTicks;
        float firstX;
    };
    // 16 samples per pixel, so a pixel is 256 ticks.
    const std::vector<Case> cases{
        {"data starting inside pixel 2", -(2 * 256 + 128), 3.0f},
        {"data starting on the edge of pixel 2", -(2 * 256), 2.0f},
        {"plot inside the data", 0, 0.0f},
    };
    for (const auto& c : cases) {
        // With the left edge at -640 ticks the data starts 2.5 pixels in, and the first whole
        // pixel is 3. Its column starts at tick -640 + 3 × 256 = 128, which is sample 8, so the
        // line runs from 8 to 23, and pixels 3 to 19 give 17 lines.
        const auto result = RenderAnalog(collection, TickRequest(1, 20, c.leftTicks, 256));
        ASSERT_FALSE(result->mLines.empty()) << c.description;
        const Line& line = result->mLines.front();
        EXPECT_EQ(line.mFrom.mX, c.firstX) << c.description;
        EXPECT_EQ(line.mTo.mX, c.firstX) << c.description;
        // The column of the first line begins at its pixel's left edge.
        const auto firstSample = (c.leftTicks + static_cast<int64_t>(c.firstX) * 256) / kTicksPerSample;
        EXPECT_EQ(line.mFrom.mY, static_cast<float>(firstSample)) << c.description;
        EXPECT_EQ(line.mTo.mY, static_cast<float>(firstSample + 15)) << c.description;
        EXPECT_EQ(result->mLines.size(), 20u - static_cast<size_t>(c.firstX)) << c.description;
    }
}

TEST(AnalogRendererTest, AStripStartingBeforeTheDataStartsAtTheFirstSample) {
    const auto collection = MakeAnalogCollection({10, 20, 30, 40, 50, 60});
    // Two samples per pixel, the data starting 2.5 pixels right of the edge.
    const auto result = RenderAnalog(collection, TickRequest(1, 10, -5 * kTicksPerSample, 2 * kTicksPerSample));
    // The plot spans samples -5 up to 15 and so holds all six. The padding to the left is cut at
    // sample 0, so no point lies before the data.
    ASSERT_EQ(result->mLineStrip.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        // Sample i lies at tick 16 × i, or 16 × i + 80 ticks from the left edge, and a pixel is 32
        // ticks wide.
        EXPECT_EQ(result->mLineStrip[i].mX, 2.5f + 0.5f * static_cast<float>(i));
        EXPECT_EQ(result->mLineStrip[i].mY, 10.0f * static_cast<float>(i + 1));
    }
}

// Both the strip of samples and the spline need at least three samples in the padded span; with
// fewer the picture stays empty but still carries the request's id.
TEST(AnalogRendererTest, PaddedSpansOfTwoSamplesDrawNothingAndOfThreeAStrip) {
    struct Case {
        std::vector<int16_t> samples;
        double samplesPerPx;
        size_t points;
    };
    // The plot covers the whole store, which holds all the padded span has.
    const std::vector<Case> cases{
        {{5, 6}, 1.0, 0},
        {{5, 6, 7}, 1.0, 3},
        {{5, 6}, 0.5, 0},
        // Three knots under 6 pixels: a point at every pixel centre and one each side.
        {{5, 6, 7}, 0.5, 8},
    };
    for (const auto& c : cases) {
        const auto result =
            RenderAnalog(MakeAnalogCollection(c.samples), Request(2, 20, GraphTime(), c.samplesPerPx / kRate));
        EXPECT_EQ(result->mId, 2u);
        EXPECT_EQ(result->mLineStrip.size(), c.points) << c.samples.size() << " samples at " << c.samplesPerPx;
        EXPECT_TRUE(result->mLines.empty());
    }
}

// A spline through samples on a straight line is that line, also where it runs on past the first and last sample.
TEST(AnalogRendererTest, ASplineThroughARampIsTheRampExtendedPastItsEnds) {
    std::vector<int16_t> samples(12);
    for (size_t i = 0; i < samples.size(); ++i) {
        // A line has no curvature, so the spline's second derivatives are all zero and its value
        // at any time can be written down without solving for it.
        samples[i] = static_cast<int16_t>(100 + 3 * i);
    }
    // Half a sample per pixel; the data runs from 3.25 pixels right of the edge to 27.25, so pixels 3 to 27 hold it.
    const auto result = RenderAnalog(MakeAnalogCollection(samples), TickRequest(4, 40, -26, 8));
    ASSERT_EQ(result->mLineStrip.size(), 27u) << "pixels 3 to 27 and one each side";
    for (size_t i = 0; i < result->mLineStrip.size(); ++i) {
        const double u = static_cast<double>(i) + 2.5;
        EXPECT_EQ(result->mLineStrip[i].mX, static_cast<float>(u));
        // The sample position of the pixel centre: (u × 8 − 26) ticks.
        const double position = (u * 8.0 - 26.0) / kTicksPerSample;
        EXPECT_NEAR(result->mLineStrip[i].mY, 100.0 + 3.0 * position, 1e-3) << "point " << i;
    }
    // The first centre, 2.5, lies at sample position -0.375 and gives 98.875. The last, 28.5, lies
    // at 12.625 and gives 137.875, while the stored values end at 133.
    EXPECT_LT(result->mLineStrip.front().mY, 100.0f) << "extrapolated before the first sample";
    EXPECT_GT(result->mLineStrip.back().mY, 133.0f) << "extrapolated after the last sample";
}

// Ten pixels per sample over 100 pixels, the data starting 0, 0.5, 1 and 1.5 pixels into the plot and running on past
// its end: the strip starts at the centre of the pixel before the one that holds the data's start, and ends at the
// centre of the pixel after the plot's last, wherever in its pixel the data starts.
TEST(AnalogRendererTest, ASplineStripEndsAtTheCentreOfThePixelAfterTheLastWhereverTheDataStarts) {
    std::vector<int16_t> samples(64);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(10 * i);
    }
    const auto collection = MakeAnalogCollection(samples);
    const double secondsPerPx = 0.1 / kRate;
    struct Case {
        double offsetPx;
        float firstX;
    };
    // Data starting 0 or 0.5 pixels in begins in pixel 0, so the strip starts one centre earlier
    // at -0.5. Starts of 1 and 1.5 pixels fall in pixel 1 and give 0.5.
    const std::vector<Case> cases{{0.0, -0.5f}, {0.5, -0.5f}, {1.0, 0.5f}, {1.5, 0.5f}};
    for (const auto& c : cases) {
        const auto result =
            RenderAnalog(collection, Request(1, 100, GraphTime(-c.offsetPx * secondsPerPx), secondsPerPx));
        ASSERT_FALSE(result->mLineStrip.empty()) << "offset " << c.offsetPx;
        EXPECT_EQ(result->mLineStrip.front().mX, c.firstX) << "offset " << c.offsetPx;
        EXPECT_EQ(result->mLineStrip.back().mX, 100.5f) << "offset " << c.offsetPx;
        // From -0.5 to 100.5 in steps of one pixel there are 102 points, from 0.5 there are 101.
        EXPECT_EQ(result->mLineStrip.size(), static_cast<size_t>(100.5f - c.firstX) + 1) << "offset " << c.offsetPx;
    }
}

// Random scales below one sample per pixel and random plots over a store, its start and its end falling anywhere in a
// pixel: the strip runs from the centre of the pixel before the first that holds data to the centre of the pixel after
// the last, a point at every pixel centre between, as a pixel-by-pixel look at the data finds them.
TEST(AnalogRendererTest, ASplineStripCoversEveryPixelThatHoldsDataAndOneEachSide) {
    std::mt19937_64 random(20261216);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    constexpr size_t kSamples = 200;
    Renderer renderer(kAnalogType,
                      std::make_unique<AnalogStoreApi>(MakeAnalogCollection(RandomWalk(random, kSamples))));
    // The expected pixel range is worked out in long double, so that its rounding does not follow
    // that of the request's own doubles.
    const long double dataEnd = static_cast<long double>(kSamples) / kRate;
    int drawn = 0;
    for (int r = 0; r < 600; ++r) {
        // Between 1.01 and 41.01 pixels per sample: staying above 1 keeps each request below one
        // sample per pixel, where the drawing is a spline.
        const double pixelsPerSample = 1.01 + 40.0 * unit(random);
        const double secondsPerPx = 1.0 / (kRate * pixelsPerSample);
        const auto width = static_cast<int64_t>(1 + random() % 400);
        const double span = static_cast<double>(width) * secondsPerPx;
        // The left edge falls anywhere from one plot width before the data to the data's end, so
        // the data may start or end inside the plot, or both.
        const double left = -span + unit(random) * (static_cast<double>(dataEnd) + span);
        // Where the data begins and ends, in pixels from the left edge; the plot's own end is pixel `width` exactly.
        const long double l = left;
        const long double s = secondsPerPx;
        const long double begin = l < 0 ? -l / s : 0.0L;
        const long double end = dataEnd < l + width * s ? (dataEnd - l) / s : static_cast<long double>(width);
        const auto onABoundary = [](long double pixels) { return std::fabs(pixels - std::round(pixels)) < 1e-6L; };
        // When the data starts or ends within a millionth of a pixel of a pixel edge, rounding
        // alone decides which pixel holds it, so the request is skipped. A start of 0 and an end
        // of `width` are the plot's own edges, which are exact, and stay in. The skip comes after
        // the random draws, so it does not shift later cases.
        if ((begin != 0 && onABoundary(begin)) || (end != width && onABoundary(end))) {
            continue;
        }
        int64_t first = -1;
        int64_t last = -1;
        for (int64_t p = 0; p < width; ++p) {
            // Pixel p covers p up to p + 1. With data from 3.25 to 27.25, pixel 3 is the first to
            // overlap it and pixel 27 the last.
            if (p + 1 > begin && p < end) {
                first = first < 0 ? p : first;
                last = p;
            }
        }
        const auto result = renderer.Answer<AnalogRenderData>(
            Request(static_cast<uint64_t>(r), static_cast<uint64_t>(width), GraphTime(left), secondsPerPx));
        const std::string context = "request " + std::to_string(r) + ": width " + std::to_string(width) +
                                    ", data from pixel " + std::to_string(static_cast<double>(begin)) + " to " +
                                    std::to_string(static_cast<double>(end));
        if (first < 0) {
            EXPECT_TRUE(IsIdOnly(*result, static_cast<uint64_t>(r))) << context;
            continue;
        }
        ++drawn;
        // last - first + 1 pixels hold data, and one point on each side adds two: for pixels 3 to
        // 27 that is 27 points.
        ASSERT_EQ(result->mLineStrip.size(), static_cast<size_t>(last - first + 3)) << context;
        for (size_t i = 0; i < result->mLineStrip.size(); ++i) {
            EXPECT_EQ(result->mLineStrip[i].mX,
                      static_cast<float>(static_cast<double>(first + static_cast<int64_t>(i)) - 0.5))
                << context << " point " << i;
        }
    }
    // Requests skipped or answered with the id only do not count as drawn. Without this check the
    // test could pass while comparing almost nothing.
    EXPECT_GT(drawn, 400) << "too few of the random plots met the data";
}

// Little-endian IEEE-754 single-precision bytes of the floats, in order.
std::vector<uint8_t> FloatBytes(const std::vector<float>& floats) {
    std::vector<uint8_t> bytes;
    for (const float value : floats) {
        const auto bits = std::bit_cast<uint32_t>(value);
        // The lowest byte goes first whatever the byte order of the machine: 1.0f has the bits
        // 0x3F800000 and gives 00 00 80 3F.
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<uint8_t>(bits >> shift));
        }
    }
    return bytes;
}

// The elements exactly as they lie in memory. Comparing this with FloatBytes shows that the fields
// are in the expected order with no padding between them.
template <typename Element>
std::vector<uint8_t> RawBytes(const std::vector<Element>& elements) {
    std::vector<uint8_t> bytes(elements.size() * sizeof(Element));
    // An empty vector may return a null data pointer, which memcpy does not accept even for a
    // length of 0.
    if (!bytes.empty()) {
        std::memcpy(bytes.data(), elements.data(), bytes.size());
    }
    return bytes;
}

TEST(AnalogRendererTest, LinesAndStripsTravelAsLittleEndianFloatsInFieldOrder) {
    std::vector<int16_t> samples(64);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The first 32 samples rise from -200 to -169 and the other 32 fall from 968 to 937. In
        // the falling column the minimum is the last sample, so a drawing that took the first and
        // last sample for minimum and maximum would be found out.
        samples[i] = static_cast<int16_t>(i < 32 ? -200 + static_cast<int>(i) : 1000 - static_cast<int>(i));
    }
    const auto collection = MakeAnalogCollection(samples);
    const Tervan::ConverterRegistry registry;
    Tervan::Graph::AnalogRenderDataJsonConverter converter;

    // Two columns of 32 samples: x0, y0 = minimum, x1, y1 = maximum.
    const auto lines = RenderAnalog(collection, TickRequest(1, 2, 0, 32 * kTicksPerSample));
    const auto lineBytes = FloatBytes({0.0f, -200.0f, 0.0f, -169.0f, 1.0f, 937.0f, 1.0f, 968.0f});
    // This checks the record in memory and the two checks below check its JSON form, so a failure
    // shows which of the two is at fault.
    EXPECT_EQ(RawBytes(lines->mLines), lineBytes);
    const auto lineJson = converter.ToJson(*lines, registry);
    EXPECT_EQ(Tervan::Base64BytesFromJson(lineJson, "/lines"), lineBytes);
    EXPECT_TRUE(Tervan::Base64BytesFromJson(lineJson, "/lineStrip").empty());

    // One sample per pixel over the last three samples: x, y per point.
    const auto strip = RenderAnalog(collection, TickRequest(2, 3, 61 * kTicksPerSample, kTicksPerSample));
    ASSERT_EQ(strip->mLineStrip.size(), 13u) << "ten samples of padding on the left, none left on the right";
    const std::vector<float> lastPoints{0.0f, 939.0f, 1.0f, 938.0f, 2.0f, 937.0f};
    const auto bytes = RawBytes(strip->mLineStrip);
    // A point is two floats, 8 bytes. The first padded sample is 61 - 10 = 51, with the value 1000
    // - 51 = 949 at x = -10; the last 24 bytes are the three samples inside the plot.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), FloatBytes({-10.0f, 949.0f}));
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 24, bytes.end()), FloatBytes(lastPoints));
    EXPECT_EQ(Tervan::Base64BytesFromJson(converter.ToJson(*strip, registry), "/lineStrip"), bytes);
}

// A natural cubic spline by its second derivatives M_i (M_0 = M_n-1 = 0), solved by Gaussian elimination in long
// double, continued as straight lines beyond the end knots.
class ReferenceSpline {
public:
    // The times must rise strictly, since each step divides by a difference of neighbours, and
    // there must be at least two knots. ExpectMatchesReference, the only user, passes three or
    // more.
    ReferenceSpline(std::vector<double> t, std::vector<double> y) : mT(std::move(t)), mY(std::move(y)) {
        const size_t n = mT.size();
        std::vector<long double> lower(n), diagonal(n, 1.0L), upper(n), right(n);
        // Each inner row makes the slopes of the two cubics meeting at knot i equal. The first and
        // last rows keep a diagonal of 1 with zeros elsewhere, which sets the second derivative at
        // both ends to 0.
        for (size_t i = 1; i + 1 < n; ++i) {
            const long double h0 = mT[i] - mT[i - 1];
            const long double h1 = mT[i + 1] - mT[i];
            lower[i] = h0 / 6;
            diagonal[i] = (h0 + h1) / 3;
            upper[i] = h1 / 6;
            right[i] = (mY[i + 1] - mY[i]) / h1 - (mY[i] - mY[i - 1]) / h0;
        }
        // Only the entry left of the diagonal has to be removed, because each row has at most
        // three entries. For knots at 0, 1 and 2 with values 0, 1 and 0, the middle row becomes
        // 2/3 × M = -2, so M is -3.
        for (size_t i = 1; i < n; ++i) {
            const long double factor = lower[i] / diagonal[i - 1];
            diagonal[i] -= factor * upper[i - 1];
            right[i] -= factor * right[i - 1];
        }
        mM.assign(n, 0.0L);
        mM[n - 1] = right[n - 1] / diagonal[n - 1];
        // The decrement inside the condition visits n - 2 down to 0 without the unsigned index
        // wrapping in the body.
        for (size_t i = n - 1; i-- > 0;) {
            mM[i] = (right[i] - upper[i] * mM[i + 1]) / diagonal[i];
        }
    }

    double operator()(double t) const {
        const size_t n = mT.size();
        // Before the first knot the curve continues with the slope of the first cubic at that
        // knot. For knots 0, 1, 2 with values 0, 1, 0 the slope is 1 - (0 - 3) / 6 = 1.5, so time
        // -1 gives -1.5.
        if (t < mT[0]) {
            const long double h = mT[1] - mT[0];
            const long double slope = (mY[1] - mY[0]) / h - h * (2 * mM[0] + mM[1]) / 6;
            return static_cast<double>(mY[0] + slope * (t - mT[0]));
        }
        if (t > mT[n - 1]) {
            const long double h = mT[n - 1] - mT[n - 2];
            const long double slope = (mY[n - 1] - mY[n - 2]) / h + h * (mM[n - 2] + 2 * mM[n - 1]) / 6;
            return static_cast<double>(mY[n - 1] + slope * (t - mT[n - 1]));
        }
        // Finds the interval that holds t. The bound on i keeps knot i + 1 in range, so t equal to
        // the last knot uses the last interval, and t on an inner knot uses the interval to its
        // left, where both cubics agree.
        size_t i = 0;
        while (i + 2 < n && mT[i + 1] < t) {
            ++i;
        }
        const long double h = mT[i + 1] - mT[i];
        // Distances to the right and left knot; they weigh the values and second derivatives of
        // the left and right knot. With the knots above, time 0.5 gives -3 × 0.125 / 6 + (1 + 0.5)
        // × 0.5 = 0.6875.
        const long double a = mT[i + 1] - t;
        const long double b = t - mT[i];
        return static_cast<double>(mM[i] * a * a * a / (6 * h) + mM[i + 1] * b * b * b / (6 * h) +
                                   (mY[i] / h - mM[i] * h / 6) * a + (mY[i + 1] / h - mM[i + 1] * h / 6) * b);
    }

private:
    std::vector<double> mT;
    std::vector<double> mY;
    std::vector<long double> mM;
};

// Round half away from zero of ticks / 16, for ticks >= 0: the sample nearest to a time.
int64_t NearestSample(int64_t ticks) {
    // 24 ticks are 1.5 samples and give 2, while 23 ticks give 1. A negative count would be
    // truncated towards zero and round differently, so callers cut their times to 0 first.
    return (ticks + kTicksPerSample / 2) / kTicksPerSample;
}

// What the analog renderer draws for a request in ticks over `samples` stored from time 0, worked out in integers.
struct AnalogReference {
    // Set when the plot itself, without padding, misses the data. A plot that meets the data but
    // has too few samples to draw leaves this false and the vectors empty.
    bool idOnly = false;
    // At most one of `lines`, `strip` and `splineCentres` is filled, depending on the scale.
    std::vector<Line> lines;
    // Strip points; x as a double.
    std::vector<std::pair<double, int16_t>> strip;
    // The spline strip's pixel centres and the value set they carry.
    std::vector<double> splineCentres;
    // The padded samples under the spline. They are filled for every spline but compared with the
    // value set only when `valueSet` is true.
    std::vector<int16_t> knots;
    // Sample number of the first knot, from which the times of all knots follow.
    int64_t firstKnot = 0;
    bool valueSet = false;
};

AnalogReference ReferenceAnalog(const std::vector<int16_t>& samples, int64_t width, int64_t left, int64_t perPx) {
    AnalogReference reference;
    const auto n = static_cast<int64_t>(samples.size());
    const int64_t dataEnd = n * kTicksPerSample;
    const int64_t requestEnd = left + width * perPx;
    int64_t visibleBegin = std::max<int64_t>(left, 0);
    const int64_t visibleEnd = std::min(dataEnd, requestEnd);
    // Both ranges exclude their end, so a plot that only touches the data counts as missing it.
    if (visibleBegin >= visibleEnd) {
        reference.idOnly = true;
        return reference;
    }
    // Samples per pixel times 16.
    const int64_t samplesPerPx16 = perPx;
    // 160 ticks per pixel, exactly 10 samples, still goes to the strip of samples further down.
    if (samplesPerPx16 > 10 * kTicksPerSample) {
        // Moves the start up to the next pixel edge, so that a pixel only partly filled with data
        // gets no line. With the left edge at -640 and 256 ticks per pixel, the data's start at 0
        // is 640 ticks in, the remainder is 128, and the first line belongs to pixel 3.
        const int64_t remainder = (visibleBegin - left) % perPx;
        if (remainder != 0) {
            visibleBegin += perPx - remainder;
        }
        // Rounding up can move the start past the end of the data, which must give no lines and
        // not a negative count. The division also drops a partly filled pixel on the right.
        const int64_t count = visibleEnd > visibleBegin ? (visibleEnd - visibleBegin) / perPx : 0;
        const int64_t firstPixel = (visibleBegin - left) / perPx;
        for (int64_t k = 0; k < count; ++k) {
            // The end of one column is computed like the start of the next, so no sample is
            // skipped or used twice where a pixel edge falls between samples.
            const int64_t first = NearestSample(visibleBegin + k * perPx);
            const int64_t end = NearestSample(visibleBegin + (k + 1) * perPx);
            // The extremes start reversed so that the first sample replaces both. A column is
            // wider than ten samples here, so it is not empty.
            int16_t low = 32767;
            int16_t high = -32768;
            for (int64_t s = first; s < end; ++s) {
                low = std::min(low, samples[static_cast<size_t>(s)]);
                high = std::max(high, samples[static_cast<size_t>(s)]);
            }
            const auto x = static_cast<float>(firstPixel + k);
            reference.lines.push_back(Line{Point{x, static_cast<float>(low)}, Point{x, static_cast<float>(high)}});
        }
        return reference;
    }
    const int64_t padding = 10 * kTicksPerSample;
    // The padding is cut to the stored data, which keeps the indexes below inside `samples`.
    const int64_t first = NearestSample(std::max<int64_t>(left - padding, 0));
    const int64_t end = NearestSample(std::min(requestEnd + padding, dataEnd));
    if (end - first <= 2) {
        return reference;
    }
    if (samplesPerPx16 >= kTicksPerSample) {
        for (int64_t s = first; s < end; ++s) {
            // Padded samples lie outside the plot, so x can be negative or larger than the width.
            reference.strip.emplace_back(static_cast<double>(s * kTicksPerSample - left) / static_cast<double>(perPx),
                                         samples[static_cast<size_t>(s)]);
        }
        return reference;
    }
    // The pixels from the one that holds the data's start to the one that holds its end (the plot's last at most).
    const int64_t firstPixel = (visibleBegin - left) / perPx;
    // Rounds up before stepping back by one, so that data ending on a pixel edge does not count
    // the pixel after it. With the left edge at -26 and 8 ticks per pixel, an end at 192 gives
    // pixel 27, while an end at 190 would give 26.
    const int64_t lastPixel = (visibleEnd - left + perPx - 1) / perPx - 1;
    const int64_t count = lastPixel - firstPixel + 1;
    for (int64_t i = 0; i < count + 2; ++i) {
        reference.splineCentres.push_back(static_cast<double>(firstPixel + i) - 0.5);
    }
    reference.knots.assign(samples.begin() + first, samples.begin() + end);
    reference.firstKnot = first;
    // Five times the scale in ticks against 16: up to 3 ticks per pixel, below 0.2 samples, the
    // knots travel with the strip.
    reference.valueSet = 5 * samplesPerPx16 <= kTicksPerSample;
    return reference;
}

void ExpectMatchesReference(const AnalogRenderData& result,
                            const AnalogReference& reference,
                            int64_t left,
                            int64_t perPx,
                            const std::string& context) {
    if (reference.idOnly) {
        // The result's own id is passed in, so only the emptiness is tested here; the caller
        // compares the id with the request's.
        EXPECT_TRUE(IsIdOnly(result, result.mId)) << context;
        return;
    }
    ASSERT_EQ(result.mLines.size(), reference.lines.size()) << context;
    for (size_t i = 0; i < result.mLines.size(); ++i) {
        EXPECT_TRUE(std::memcmp(&result.mLines[i], &reference.lines[i], sizeof(Line)) == 0)
            << context << " line " << i << ": " << result.mLines[i].mFrom.mX << " " << result.mLines[i].mFrom.mY << " "
            << result.mLines[i].mTo.mY << " expected " << reference.lines[i].mFrom.mX << " "
            << reference.lines[i].mFrom.mY << " " << reference.lines[i].mTo.mY;
    }
    if (!reference.strip.empty()) {
        ASSERT_EQ(result.mLineStrip.size(), reference.strip.size()) << context;
        for (size_t i = 0; i < reference.strip.size(); ++i) {
            // The position is a quotient that need not be exact as a float, so it gets a
            // tolerance, while the height is a stored 16-bit value that a float holds exactly.
            EXPECT_NEAR(result.mLineStrip[i].mX, reference.strip[i].first, 1e-3) << context << " point " << i;
            EXPECT_EQ(result.mLineStrip[i].mY, static_cast<float>(reference.strip[i].second))
                << context << " point " << i;
        }
        EXPECT_TRUE(result.mValueSet.mValues.empty()) << context;
        return;
    }
    // Reached for line drawings and for padded spans of at most two samples: neither may carry a
    // strip or a value set.
    if (reference.splineCentres.empty()) {
        EXPECT_TRUE(result.mLineStrip.empty()) << context;
        EXPECT_TRUE(result.mValueSet.mValues.empty()) << context;
        return;
    }
    std::vector<double> t;
    std::vector<double> y;
    for (size_t j = 0; j < reference.knots.size(); ++j) {
        // Knot times are taken relative to the plot's left edge, the same origin as the pixel
        // centres evaluated below. With absolute times on one side only, the curve would be
        // shifted by the left edge.
        t.push_back(Seconds((reference.firstKnot + static_cast<int64_t>(j)) * kTicksPerSample - left));
        y.push_back(reference.knots[j]);
    }
    const ReferenceSpline spline(std::move(t), std::move(y));
    ASSERT_EQ(result.mLineStrip.size(), reference.splineCentres.size()) << context;
    for (size_t i = 0; i < reference.splineCentres.size(); ++i) {
        const double u = reference.splineCentres[i];
        EXPECT_EQ(result.mLineStrip[i].mX, static_cast<float>(u)) << context << " point " << i;
        const double expected = spline(Seconds(perPx) * u);
        // The tolerance grows with the value: 0.02 near zero and 0.08 at 30000.
        EXPECT_NEAR(result.mLineStrip[i].mY, expected, 0.02 + 2e-6 * std::fabs(expected)) << context << " point " << i;
    }
    if (reference.valueSet) {
        EXPECT_EQ(result.mValueSet.mValues, reference.knots) << context;
        EXPECT_TRUE(result.mValueSet.mFirstSampleTime == GraphTime(Seconds(reference.firstKnot * kTicksPerSample)))
            << context;
        EXPECT_EQ(result.mValueSet.mSampleRate, kRate) << context;
    } else {
        EXPECT_TRUE(result.mValueSet.mValues.empty()) << context;
    }
}

// Random stores cut into chunks two ways, random plots in all three drawings: both cuts draw the same picture, and it
// is the one worked out sample by sample.
TEST(AnalogRendererTest, DrawingsMatchASampleBySampleReferenceWhateverTheChunks) {
    std::mt19937_64 random(20240611);
    for (int store = 0; store < 12; ++store) {
        const auto samples = RandomWalk(random, 40 + random() % 2500);
        const auto n = static_cast<int64_t>(samples.size());
        // The chunk sizes for the second renderer are drawn after those for the first, so the two
        // cuts of the same samples differ.
        Renderer one(kAnalogType, std::make_unique<AnalogStoreApi>(
                                      MakeAnalogCollection(samples, RandomChunkSizes(random, samples.size()))));
        Renderer other(kAnalogType, std::make_unique<AnalogStoreApi>(
                                        MakeAnalogCollection(samples, RandomChunkSizes(random, samples.size()))));
        for (int r = 0; r < 45; ++r) {
            int64_t perPx = 0;
            // The three cases stay within one drawing each: 11 to 70 samples per pixel for lines,
            // 16 to 160 ticks for samples, 1 to 15 ticks for splines. The two limits of the middle
            // case are both included.
            switch (r % 3) {
                case 0:
                    perPx = kTicksPerSample * static_cast<int64_t>(11 + random() % 60);
                    break;
                case 1:
                    perPx = static_cast<int64_t>(kTicksPerSample + random() % (9 * kTicksPerSample + 1));
                    break;
                default:
                    perPx = static_cast<int64_t>(1 + random() % (kTicksPerSample - 1));
                    break;
            }
            const auto width = static_cast<int64_t>(1 + random() % 160);
            // The extra 400 ticks on either side exceed the 160 ticks of padding, so some plots
            // miss the data by more than the padding and must be answered with the id only.
            const int64_t span = width * perPx + 400;
            const int64_t left =
                -span + static_cast<int64_t>(random() % static_cast<uint64_t>(span + n * kTicksPerSample + 400));
            const auto request = TickRequest(static_cast<uint64_t>(r), static_cast<uint64_t>(width), left, perPx);
            const auto result = one.Answer<AnalogRenderData>(request);
            const std::string context = "store " + std::to_string(store) + " request " + std::to_string(r) + " width " +
                                        std::to_string(width) + " left " + std::to_string(left) + " ticks per pixel " +
                                        std::to_string(perPx);
            EXPECT_EQ(result->mId, static_cast<uint64_t>(r));
            // The two cuts must agree bit for bit, so only one of them has to be held against the
            // slower reference, which allows small differences.
            ExpectSameRender(*result, *other.Answer<AnalogRenderData>(request), context);
            ExpectMatchesReference(*result, ReferenceAnalog(samples, width, left, perPx), left, perPx, context);
        }
    }
}

// ---- Digital renderer

TEST(DigitalRendererTest, ALevelChangeBetweenPixelsBecomesATransitionPixel) {
    // One sample per pixel: the first pass gives low 5, high 1, low 4.
    const auto result = RenderDigital(MakeDigitalCollection(Levels("LLLLLHLLLLLLLLLL")), TickRequest(12, 10, 0, 16));
    EXPECT_EQ(result->mId, 12u);
    EXPECT_EQ(result->mStartingPx, 0);
    // The high pixel follows a low one and becomes a transition, and so does the first of the four
    // low pixels after it, because it is compared with the high pixel as it was first classified.
    // The two transitions merge into one of width 2.
    EXPECT_EQ(PrimitivesOf(*result), (Primitives{{kL, 5}, {kT, 2}, {kL, 3}}));
}

TEST(DigitalRendererTest, PixelsArePlacedAndClassifiedByTheirSamples) {
    struct Case {
        const char* description;
        std::string levels;
        uint64_t width;
        int64_t leftTicks;
        int64_t ticksPerPx;
        // How many leading pixels end at or before the first stored sample. When the whole plot
        // lies before the data this equals the width.
        int32_t startingPx;
        Primitives primitives;
    };
    // Two rows show the pixel left of the plot at work. With HHHHLLLLLLLL and the edge at sample
    // 4, that pixel is high and turns the first low pixel into a transition. With the edge at
    // sample 2, it covers samples -2 to 1, of which only the two stored high ones count, and the
    // result is the same. In the row with 4 ticks per pixel, four pixels share a sample, so LLHH
    // gives eight low pixels, a transition and seven high ones.
    const std::vector<Case> cases{
        {"plot wholly before the data", "LLHH", 50, -100 * 16, 16, 50, {}},
        {"plot wholly after the data", "LLHH", 50, 8 * 16, 16, 0, {}},
        {"plot ending on the first sample", "LLHH", 4, -4 * 16, 16, 4, {}},
        {"zero width", "LLHH", 0, 0, 16, 0, {}},
        {"pixels before the data are counted", "HHHHLLLL", 6, -3 * 16, 16, 3, {{kH, 3}}},
        {"a pixel starting before the data is classified from its first sample",
         "HHLLLLLLLLLL",
         3,
         -2 * 16,
         4 * 16,
         0,
         {{kH, 1}, {kT, 1}, {kL, 1}}},
        {"the pixel reaching past the data ends the picture", "LLLLHHHHLL", 5, 0, 4 * 16, 0, {{kL, 1}, {kT, 1}}},
        {"all data inside one pixel gives no primitive", "LHLHLHLHLH", 3, 0, 100 * 16, 0, {}},
        {"a change on a pixel boundary",
         "LLLLLLLLHHHHHHHHLLLLLLLL",
         5,
         0,
         4 * 16,
         0,
         {{kL, 2}, {kT, 1}, {kH, 1}, {kT, 1}}},
        {"transitions inside pixels", "LHLLLLLLLLLLHHHL", 4, 0, 4 * 16, 0, {{kT, 1}, {kL, 2}, {kT, 1}}},
        {"fewer samples than pixels look at the left edge", "LLHH", 16, 0, 4, 0, {{kL, 8}, {kT, 1}, {kH, 7}}},
        {"a constant pixel before the plot of the other level",
         "HHHHLLLLLLLL",
         2,
         4 * 16,
         4 * 16,
         0,
         {{kT, 1}, {kL, 1}}},
        {"a constant pixel before the plot of the same level", "LLLLLLLLLLLL", 2, 4 * 16, 4 * 16, 0, {{kL, 2}}},
        {"a pixel before the plot with a transition", "HHLLLLLLLLLL", 2, 4 * 16, 4 * 16, 0, {{kL, 2}}},
        {"a pixel before the plot partly before the data", "HHLLLLLLLLLL", 2, 2 * 16, 4 * 16, 0, {{kT, 1}, {kL, 1}}},
    };
    // The starting pixel is checked in each row, also where no primitives are expected, since that
    // is what tells a plot before the data from one after it.
    for (const auto& c : cases) {
        const auto result =
            RenderDigital(MakeDigitalCollection(Levels(c.levels)), TickRequest(1, c.width, c.leftTicks, c.ticksPerPx));
        EXPECT_EQ(result->mStartingPx, c.startingPx) << c.description;
        EXPECT_EQ(PrimitivesOf(*result), c.primitives) << c.description;
    }
}

TEST(DigitalRendererTest, ZeroSecondsPerPixelDrawsEveryPixelFromTheSampleAtTheEdge) {
    // Two samples' worth of time puts the edge exactly on sample 2. The low sample before it must
    // not count, or the first pixel would become a transition.
    const auto result =
        RenderDigital(MakeDigitalCollection(Levels("LLHHLL")), Request(1, 7, GraphTime(2.0 / kRate), 0.0));
    EXPECT_EQ(result->mStartingPx, 0);
    EXPECT_EQ(PrimitivesOf(*result), (Primitives{{kH, 7}})) << "every pixel, and the one before the plot, is sample 2";
}

// C++ division truncates towards zero, which would map the ticks just before 0 to sample 0. Here
// -1 divided by 16 gives -1. The divisor must be positive.
int64_t FloorDivide(int64_t value, int64_t divisor) {
    const int64_t quotient = value / divisor;
    return quotient * divisor > value ? quotient - 1 : quotient;
}

// The digital picture worked out on the plain levels (sample number = index), pixel by pixel, each pixel searching to
// the end of the data.
struct DigitalReference {
    // Stays 0 when the plot starts inside or after the data.
    int32_t startingPx = 0;
    Primitives primitives;
};

DigitalReference ReferenceDigital(
    const std::vector<BitState>& levels, int64_t first, int64_t end, int64_t width, int64_t left, int64_t perPx) {
    // The samples of a pixel run from the one at its left edge up to, not including, the one at
    // its right edge, and are at least one. At 4 ticks per pixel a pixel starting at tick 20 would
    // be empty, from 1 to 1, and takes sample 1 alone.
    const auto range = [&](int64_t start) {
        const int64_t b = FloorDivide(start, kTicksPerSample);
        const int64_t e = FloorDivide(start + perPx, kTicksPerSample);
        return std::pair{b, e > b ? e : b + 1};
    };
    const auto level = [&](int64_t s) { return levels[static_cast<size_t>(s)]; };
    // Returns the first sample after `from` that differs from its predecessor, or `limit` if there
    // is none. The sample at `from` is not compared with the one before it, so a change right on a
    // pixel edge does not count as inside the pixel.
    const auto nextTransition = [&](int64_t from, int64_t limit) {
        for (int64_t s = from + 1; s < limit; ++s) {
            if (level(s) != level(s - 1)) {
                return s;
            }
        }
        return limit;
    };
    const auto constant = [](BitState l) { return l == kHigh ? kH : kL; };

    // The pixel left of the plot is classified only to decide whether the first visible one is
    // marked as a transition. It stays Undefined when it holds no stored sample, and then the
    // first pixel is not marked.
    auto before = DigitalPrimitiveType::Undefined;
    const auto [beforeFirst, beforeEnd] = range(left - perPx);
    const int64_t clippedFirst = std::max(beforeFirst, first);
    const int64_t clippedEnd = std::min(beforeEnd, end);
    if (clippedFirst < clippedEnd) {
        before = nextTransition(clippedFirst, clippedEnd) == clippedEnd ? constant(level(clippedFirst)) : kT;
    }

    DigitalReference reference;
    Primitives pass;
    for (int64_t k = 0; k < width; ++k) {
        const auto [p, o] = range(left + k * perPx);
        if (o <= first) {
            ++reference.startingPx;
            continue;
        }
        // A pixel that needs samples past the end of the data stops the picture, even when part of
        // it is stored.
        if (o > end) {
            break;
        }
        // A pixel that starts before the data but reaches into it is judged by its stored samples
        // alone.
        const int64_t s = std::max(p, first);
        // The search runs to the end of the data, and the pixel is a transition only if the change
        // comes before its own end. A change exactly at `o` belongs to the next pixel.
        const auto type = nextTransition(s, end) - s < o - s ? kT : constant(level(s));
        if (pass.empty() || pass.back().first != type) {
            pass.emplace_back(type, 1);
        } else {
            ++pass.back().second;
        }
    }
    if (pass.empty()) {
        return reference;
    }
    Primitives marked;
    const auto isConstant = [](DigitalPrimitiveType type) { return type == kL || type == kH; };
    for (size_t i = 0; i < pass.size(); ++i) {
        // Neighbours are read from the first classification and not from the marked list, so a
        // pixel just turned into a transition still counts with its original level for the one
        // after it.
        const auto previous = i == 0 ? before : pass[i - 1].first;
        if (isConstant(previous) && isConstant(pass[i].first) && previous != pass[i].first) {
            marked.emplace_back(kT, 1);
            // The marked pixel is taken out of its run, so the widths still add up to the same
            // total; a run of one pixel disappears entirely.
            if (pass[i].second > 1) {
                marked.emplace_back(pass[i].first, pass[i].second - 1);
            }
        } else {
            marked.push_back(pass[i]);
        }
    }
    // Marking can put transitions side by side. Runs of one high, one low and one high pixel
    // become one high pixel and two separate transitions, which are joined here into one of width
    // 2.
    for (const auto& primitive : marked) {
        if (!reference.primitives.empty() && reference.primitives.back().first == primitive.first) {
            reference.primitives.back().second += primitive.second;
        } else {
            reference.primitives.push_back(primitive);
        }
    }
    return reference;
}

// Dense toggles, short runs and long constant stretches.
std::vector<BitState> RandomLevels(std::mt19937_64& random, size_t count) {
    std::vector<BitState> levels;
    auto current = static_cast<BitState>(random() & 1);
    while (levels.size() < count) {
        const auto choice = random() % 10;
        // Four in ten runs have 1 to 3 samples, four in ten have 1 to 40 and the rest have 100 to
        // 1599, so pixels with many changes and plots with none both come up.
        size_t run = 1;
        if (choice < 4) {
            run = 1 + random() % 3;
        } else if (choice < 8) {
            run = 1 + random() % 40;
        } else {
            run = 100 + random() % 1500;
        }
        levels.insert(levels.end(), std::min(run, count - levels.size()), current);
        // Flipping the lowest bit relies on the two levels being 0 and 1. As the level changes
        // after each run, every border between runs is a transition.
        current = static_cast<BitState>(current ^ 1U);
    }
    return levels;
}

// Random channels cut into chunks two ways (sometimes with the first chunks discarded), random plots from a sixteenth
// of a sample to twelve samples per pixel: both cuts draw the same picture, the one worked out pixel by pixel.
TEST(DigitalRendererTest, PicturesMatchAPixelByPixelReferenceWhateverTheChunks) {
    std::mt19937_64 random(77);
    for (int store = 0; store < 16; ++store) {
        const auto levels = RandomLevels(random, 20 + random() % 4000);
        auto one = MakeDigitalCollection(levels, RandomChunkSizes(random, levels.size()));
        auto other = MakeDigitalCollection(levels, RandomChunkSizes(random, levels.size()));
        // Every third store, beginning with the third, drops data at its start, up to half of its
        // samples.
        if (store % 3 == 2) {
            const auto discard = static_cast<int64_t>(random() % (levels.size() / 2 + 1));
            one.DiscardDataOlderThan(discard);
            other.DiscardDataOlderThan(discard);
        }
        // A discard hides whole chunks, so the two cuts may start at different samples.
        const auto storedOne = one.GetReader().GetSampleInterval();
        const auto storedOther = other.GetReader().GetSampleInterval();
        // The stored ranges were read from the same collections that now go behind the interfaces,
        // so they describe what the renderers see.
        Renderer first(kDigitalType, std::make_unique<DigitalStoreApi>(one));
        Renderer second(kDigitalType, std::make_unique<DigitalStoreApi>(other));
        const auto n = static_cast<int64_t>(levels.size());
        for (int r = 0; r < 40; ++r) {
            const auto perPx = static_cast<int64_t>(1 + random() % 200);
            // A width of 0 is among the cases and must give no primitives and a starting pixel of
            // 0.
            const auto width = static_cast<int64_t>(random() % 250);
            const int64_t span = width * perPx + 300;
            const int64_t left =
                -span + static_cast<int64_t>(random() % static_cast<uint64_t>(span + n * kTicksPerSample + 300));
            const auto request = TickRequest(static_cast<uint64_t>(r), static_cast<uint64_t>(width), left, perPx);
            const std::string context = "store " + std::to_string(store) + " request " + std::to_string(r) + " width " +
                                        std::to_string(width) + " left " + std::to_string(left) + " ticks per pixel " +
                                        std::to_string(perPx);
            const auto result = first.Answer<DigitalRenderData>(request);
            // The reference indexes the full list of levels by sample number. That works after a
            // discard because the remaining samples keep their numbers and only the stored range
            // shrinks.
            const auto reference = ReferenceDigital(levels, storedOne.mBegin, storedOne.mEnd, width, left, perPx);
            EXPECT_EQ(result->mId, static_cast<uint64_t>(r)) << context;
            EXPECT_EQ(result->mStartingPx, reference.startingPx) << context;
            EXPECT_EQ(PrimitivesOf(*result), reference.primitives) << context;
            const auto again = second.Answer<DigitalRenderData>(request);
            // With equal ranges the two cuts must give the same picture. Otherwise the data starts
            // at different samples, so the second picture is held against a reference for its own
            // range.
            if (storedOther == storedOne) {
                EXPECT_EQ(again->mStartingPx, result->mStartingPx) << context;
                EXPECT_EQ(PrimitivesOf(*again), PrimitivesOf(*result)) << context;
            } else {
                const auto otherReference =
                    ReferenceDigital(levels, storedOther.mBegin, storedOther.mEnd, width, left, perPx);
                EXPECT_EQ(again->mStartingPx, otherReference.startingPx) << context;
                EXPECT_EQ(PrimitivesOf(*again), otherReference.primitives) << context;
            }
        }
    }
}

// ---- Interface changes while requests are answered

TEST(RenderersConcurrencyTest, InterfaceChangesDuringPassesLeaveEveryRequestOneResult) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(60), "interface changes during passes");
    std::mt19937_64 random(5);
    const auto samples = RandomWalk(random, 20000);
    const auto levels = RandomLevels(random, 20000);
    // Both collections are used by the second thread through `newInterface`, which holds
    // references to them. They are declared outside the loop and the thread is joined inside it,
    // so they outlive its use.
    const auto analog = MakeAnalogCollection(samples, RandomChunkSizes(random, samples.size()));
    const auto digital = MakeDigitalCollection(levels, RandomChunkSizes(random, levels.size()));
    constexpr uint64_t kRequests = 300;

    for (const auto& kind : Kinds()) {
        const bool isAnalog = kind.type == kAnalogType;
        const auto newInterface = [&]() -> std::unique_ptr<Api> {
            if (isAnalog) {
                return std::make_unique<AnalogStoreApi>(analog);
            }
            return std::make_unique<DigitalStoreApi>(digital);
        };
        Renderer renderer(kind.type, newInterface());
        auto& harness = renderer.mHarness;
        auto& kernel = harness.GetKernel();
        // The same plot for each id: 7 samples per pixel over 1920 pixels, which covers 13440 of
        // the 20000 samples. One full picture can therefore serve as the reference for all
        // requests.
        const auto request = [](uint64_t id) { return TickRequest(id, 1920, 100, 7 * kTicksPerSample); };
        // Taken before the second thread starts, while the interface is sure to be in place.
        const auto fullAnalog = isAnalog ? renderer.Answer<AnalogRenderData>(request(0)) : nullptr;
        const auto fullDigital = isAnalog ? nullptr : renderer.Answer<DigitalRenderData>(request(0));

        std::atomic<bool> done{false};
        // Holds the requests back until the second thread is running. Without it, many could be
        // answered before the first change.
        std::latch started(1);
        std::thread changer([&] {
            started.count_down();
            // Clearing and setting are two separate dispatches, so a pass can come between them
            // and find no interface. The flag is read only after a full round, so the loop ends
            // with an interface set.
            while (!done.load()) {
                harness.RunInDispatch([&](NodeHarness::Dispatcher&) { kernel.ClearApi(0); });
                harness.RunInDispatch([&](NodeHarness::Dispatcher&) { kernel.SetApi(newInterface(), 0); });
            }
        });
        started.wait();
        for (uint64_t id = 1; id <= kRequests; ++id) {
            harness.Push(request(id));
            // One pass per request on this thread, so passes and interface changes really compete.
            harness.Execute();
        }
        // The flag must be set before the join, or the thread would not end. Joining before the
        // first assertion matters too: a failed ASSERT leaves the test, and destroying a thread
        // that is still joinable ends the process.
        done.store(true);
        changer.join();

        const auto results = harness.TakeOutput("out", 0);
        ASSERT_EQ(results.size(), kRequests) << kind.type;
        for (uint64_t id = 1; id <= kRequests; ++id) {
            // Results are expected in the order of the requests, so result number id - 1 must
            // carry that id.
            const auto& record = results[id - 1];
            if (isAnalog) {
                const auto& result = static_cast<const AnalogRenderData&>(*record);
                ASSERT_EQ(result.mId, id);
                // Either answer is right; which one a request gets depends on the timing.
                if (!IsIdOnly(result, id)) {
                    ExpectSameRender(result, *fullAnalog, kind.type);
                }
            } else {
                const auto& result = static_cast<const DigitalRenderData&>(*record);
                ASSERT_EQ(result.mId, id);
                if (!IsIdOnly(result, id)) {
                    EXPECT_EQ(result.mStartingPx, fullDigital->mStartingPx);
                    EXPECT_EQ(PrimitivesOf(result), PrimitivesOf(*fullDigital));
                }
            }
        }
        // The second output must have received as many records, also for the requests answered
        // without an interface.
        EXPECT_EQ(harness.TakeOutput("out", 3).size(), kRequests) << kind.type;
    }
}

} // namespace RendererTesting
} // namespace
