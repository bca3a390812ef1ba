/*
 * Checks that the kernel factory lists, creates and refuses node kinds by their type id text, and
 * that what it creates works with the JSON converters. One table pairs each listed id with a
 * runtime class check, and the tests that cover all kinds loop over it, so a new kind needs a row
 * there, in the position the factory lists it. The later tests go from a created kernel to its
 * initial state and converters, then write and read JSON through a registry. Every test builds a
 * factory of its own, so none depends on what another did.
 */
#include "analog_calibration_filter/AnalogCalibrationFilter.h"
#include "analyzer_node/AnalyzerNode.h"
#include "disaggregator_node/DisaggregatorNode.h"
#include "exporter_node/ExporterNode.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/engine/execution/KernelFactory.h"
#include "graph/records/VectorData.h"
#include "graph/state/NodeState.h"
#include "graph/state/NodeStateJsonConverter.h"
#include "signal_views/AnalogCreatorNode.h"
#include "signal_views/AnalogMeasurer.h"
#include "signal_views/AnalogRenderer.h"
#include "signal_views/AnalogTriggerNode.h"
#include "signal_views/DigitalCreatorNode.h"
#include "signal_views/DigitalMeasurer.h"
#include "signal_views/DigitalRenderer.h"
#include "signal_views/DigitalTriggerNode.h"
#include "stores/AnalogStore.h"
#include "stores/DigitalStore.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonHelpers.h"
#include "usb_interface_node/UsbInterfaceNode.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Tervan::Graph;
using Tervan::ConverterRegistry;

// The node kinds in the order the graph lists them, each with a check that a kernel is of that kind's class.
struct KindCase {
    // The same text serves three checks: the entry in the factory's list, the argument to Create
    // and the name the created kernel reports.
    std::string typeId;
    // Tells two kernels apart by class, which the reported id alone could not prove.
    std::function<bool(const Kernel&)> isKind;
};

// Binds the class at compile time and returns a callable of one common type, so that checks for
// unrelated node classes fit in one table.
template <typename Kind>
std::function<bool(const Kernel&)> IsKind() {
    // Casting the address rather than the reference makes a mismatch yield null instead of
    // throwing std::bad_cast. A class derived from Kind would also match.
    return [](const Kernel& kernel) { return dynamic_cast<const Kind*>(&kernel) != nullptr; };
}

// Row order matters: the listing test compares it element by element with what the factory
// returns.
const std::vector<KindCase>& Kinds() {
    // Built on the first call and then shared, so the returned reference stays valid for the rest
    // of the run.
    static const std::vector<KindCase> kinds{
        {"Tervan::Graph::DisaggregatorNode", IsKind<DisaggregatorNode>()},
        {"Tervan::Graph::AnalogCreatorNode", IsKind<AnalogCreatorNode>()},
        {"Tervan::Graph::AnalogRenderer", IsKind<AnalogRenderer>()},
        {"Tervan::Graph::AnalogStore", IsKind<AnalogStore>()},
        {"Tervan::Graph::AnalogMeasurer", IsKind<AnalogMeasurer>()},
        {"Tervan::Graph::AnalogTriggerNode", IsKind<AnalogTriggerNode>()},
        {"Tervan::Graph::AnalogCalibrationFilter", IsKind<AnalogCalibrationFilter>()},
        {"Tervan::Graph::DigitalCreatorNode", IsKind<DigitalCreatorNode>()},
        {"Tervan::Graph::DigitalStore", IsKind<DigitalStore>()},
        {"Tervan::Graph::DigitalRenderer", IsKind<DigitalRenderer>()},
        {"Tervan::Graph::DigitalMeasurer", IsKind<DigitalMeasurer>()},
        {"Tervan::Graph::DigitalTriggerNode", IsKind<DigitalTriggerNode>()},
        {"Tervan::Graph::DigitalExporterNode", IsKind<DigitalExporterNode>()},
        {"Tervan::Graph::AnalogExporterNode", IsKind<AnalogExporterNode>()},
        {"Tervan::Graph::AnalyzerNode", IsKind<AnalyzerNode>()},
        {"Tervan::Graph::UsbInterfaceNode", IsKind<UsbInterfaceNode>()},
    };
    return kinds;
}

TEST(KernelFactoryTest, ListsTheSixteenKindsInTheirFixedOrder) {
    const KernelFactory factory;
    std::vector<std::string> expected;
    for (const KindCase& kind : Kinds()) {
        expected.push_back(kind.typeId);
    }
    std::vector<std::string> first = factory.GetTypes();
    EXPECT_EQ(first, expected);

    // Each call hands out a copy of its own.
    first.clear();
    // Had the list been handed out by shared state, clearing the first result would have emptied
    // this one too.
    EXPECT_EQ(factory.GetTypes(), expected);
}

TEST(KernelFactoryTest, CreatesEachKindUnderItsOwnTypeId) {
    const KernelFactory factory;
    for (const KindCase& kind : Kinds()) {
        const std::unique_ptr<Kernel> kernel = factory.Create(kind.typeId);
        // Stops the test here on null, because the next two checks dereference the kernel.
        ASSERT_NE(kernel, nullptr) << kind.typeId;
        EXPECT_EQ(kernel->GetTypeId().GetName(), kind.typeId);
        // Catches a factory entry that is registered under the right id but builds a different
        // class.
        EXPECT_TRUE(kind.isKind(*kernel)) << kind.typeId;
    }
}

TEST(KernelFactoryTest, TheTwoExporterKindsAreInstancesOfOneTemplateWithIdsOfTheirOwn) {
    const KernelFactory factory;
    const auto digital = factory.Create("Tervan::Graph::DigitalExporterNode");
    const auto analog = factory.Create("Tervan::Graph::AnalogExporterNode");
    EXPECT_EQ(digital->GetTypeId(), DigitalExporterNode::TypeId());
    EXPECT_EQ(analog->GetTypeId(), AnalogExporterNode::TypeId());
    EXPECT_NE(digital->GetTypeId(), analog->GetTypeId());
    // Differing ids would not rule out a shared class, so the cast shows that the digital exporter
    // is not an analog one.
    EXPECT_EQ(dynamic_cast<AnalogExporterNode*>(digital.get()), nullptr);
}

TEST(KernelFactoryTest, EachCreateMakesANewKernel) {
    const KernelFactory factory;
    const auto first = factory.Create("Tervan::Graph::AnalogStore");
    const auto second = factory.Create("Tervan::Graph::AnalogStore");
    // Both kernels are still alive here, so equal addresses could only mean that one object was
    // handed out twice.
    EXPECT_NE(first.get(), second.get());
}

TEST(KernelFactoryTest, RefusesEveryOtherTextAsAnUnknownType) {
    const KernelFactory factory;
    // Near misses show that the whole text must match: letter case, a space at either end, a
    // missing namespace. The last entry passes its length explicitly because a plain literal would
    // end at the NUL: 26 characters of a valid id plus the NUL make 27, so a lookup through a C
    // string would wrongly accept it.
    const std::vector<std::string> unknown{"",
                                           "tervan::graph::analogstore",
                                           "Tervan::Graph::AnalogStore ",
                                           " Tervan::Graph::AnalogStore",
                                           "Tervan::Graph::Graph",
                                           "AnalogStore",
                                           "Tervan::Graph::ExporterNode",
                                           std::string("Tervan::Graph::AnalogStore\0", 27)};
    for (const std::string& type : unknown) {
        try {
            (void)factory.Create(type);
            ADD_FAILURE() << "created a kernel for '" << type << "'";
        } catch (const std::runtime_error& error) {
            // Only this exception type is caught, and its message is fixed: it does not repeat the
            // refused text. Another type would leave the loop and fail the test.
            EXPECT_STREQ(error.what(), "type is unknown") << type;
        }
    }
    // A refused type leaves the factory as it was.
    EXPECT_EQ(factory.GetTypes().size(), 16u);
    EXPECT_NE(factory.Create("Tervan::Graph::AnalogStore"), nullptr);
}

// The graph converts every child's state with the converters the child's kernel lists, so each kind must list one
// for the state it starts with.
// Kinds whose state is the plain node state list no converter of their own: the graph always holds that one.
TEST(KernelFactoryTest, EveryKindsInitialStateConvertsWithTheGraphsConverters) {
    const KernelFactory factory;
    for (const KindCase& kind : Kinds()) {
        const auto kernel = factory.Create(kind.typeId);
        const std::shared_ptr<NodeState> state = kernel->GetInitialState();
        ASSERT_NE(state, nullptr) << kind.typeId;
        // A new registry for each kind keeps converters listed by an earlier kernel from hiding
        // that this one lacks its own.
        ConverterRegistry registry;
        registry.AddConverter(std::make_unique<NodeStateJsonConverter>());
        registry.AddConverters(kernel->GetConverters());
        const rapidjson::Document written = registry.ToJson(*state);
        const auto read = registry.FromJson(written);
        // The cast also gives null when nothing was read, so this one check guards the
        // dereferences that follow.
        ASSERT_NE(dynamic_cast<const NodeState*>(read.get()), nullptr) << kind.typeId;
        EXPECT_EQ(read->GetTypeId(), state->GetTypeId()) << kind.typeId;
        // Port maps are hash maps: their members may come out in another order, so compare as values.
        const rapidjson::Document rewritten = registry.ToJson(*read);
        EXPECT_TRUE(rewritten == written) << kind.typeId << ": " << Tervan::JsonToString(rewritten, false) << " vs "
                                          << Tervan::JsonToString(written, false);
    }
}

// The capture interface and the disaggregator pass raw capture bytes between them, which clients also name in JSON.
TEST(KernelFactoryTest, TheCaptureKindsListTheRawByteRecordConverter) {
    const KernelFactory factory;
    for (const char* type : {"Tervan::Graph::DisaggregatorNode", "Tervan::Graph::UsbInterfaceNode"}) {
        ConverterRegistry registry;
        // The kernel is a temporary that is destroyed at the end of this statement, so the
        // conversion below runs with converters that have outlived the kernel that listed them.
        registry.AddConverters(factory.Create(type)->GetConverters());
        const auto read = registry.FromJson(std::string(R"({"type":"Tervan::Graph::VectorData<uint8_t>","id":0})"));
        EXPECT_NE(dynamic_cast<const VectorData<uint8_t>*>(read.get()), nullptr) << type;
    }
}

} // namespace
