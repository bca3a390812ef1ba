// State JSON costs per document: a node state and a 64-node graph state written to a document and read back, and the
// whole trip through text as the graph server makes it. Baselines: a deep copy of the same document (what building
// it costs at least) and writing plus parsing its text with rapidjson alone.

#include "graph/state/GraphState.h"
#include "graph/state/GraphStateJsonConverter.h"
#include "graph/state/NodeState.h"
#include "graph/state/NodeStateJsonConverter.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace Tervan::Graph;

// A node as a store or filter node looks: two ports each way, one accepted interface, a serialization under way.
std::shared_ptr<NodeState> MakeNodeState(uint64_t index) {
    auto state = std::make_shared<NodeState>();
    state->mName = "node " + std::to_string(index);
    state->mCategory = NodeCategory::Store;
    state->mMemoryBytes = index * 1048576;
    state->mExecutionState = NodeExecutionState::Executing;
    state->mExecutionPriority = index % 4;
    state->mApiProvided = "Tervan::Graph::AnalogStoreApi";
    state->mApisAccepted = AcceptedApis{{"Tervan::Graph::DigitalStoreApi", "Tervan::Graph::AnalogStoreApi"}, 3, {0, 1}};
    state->mInputPorts["in"] = PortDescription{4, {"Tervan::Graph::VectorData"}, {0, 1}};
    state->mInputPorts["config"] = PortDescription{1, {"Tervan::Graph::SamplingConfigurationData"}, {0}};
    state->mOutputPorts["out"] = PortDescription{8, {"Tervan::Graph::VectorData", "Tervan::Graph::JsonData"}, {2}};
    state->mOutputPorts["events"] = PortDescription{1, {"Tervan::Graph::JsonData"}, {}};
    state->mSerializationStatus = SerializationStatus{SerializationMode::Serializing, 42.5};
    return state;
}

GraphState MakeGraphState(uint64_t nodes) {
    GraphState graph;
    graph.mName = "graph";
    graph.mCategory = NodeCategory::Graph;
    for (uint64_t id = 1; id <= nodes; ++id) {
        graph.mNodes[id] = MakeNodeState(id);
        if (id > 1) {
            graph.mPipes[id] = PipeDescription{{id - 1, "out", 0}, {id, "in", 0}};
        }
        if (id % 4 == 0) {
            graph.mApiConnections[id] = ApiConnection{id - 1, id, 0};
        }
    }
    for (int kind = 0; kind < 16; ++kind) {
        graph.mPlugins.push_back("Tervan::Graph::NodeKind" + std::to_string(kind));
    }
    return graph;
}

struct Fixture {
    Fixture() {
        registry.AddConverter(std::make_unique<NodeStateJsonConverter>());
        registry.AddConverter(std::make_unique<GraphStateJsonConverter>());
    }
    Tervan::ConverterRegistry registry;
};

const Tervan::ConvertableObject& Subject(bool graph) {
    static const std::shared_ptr<NodeState> node = MakeNodeState(7);
    static const GraphState graphState = MakeGraphState(64);
    return graph ? static_cast<const Tervan::ConvertableObject&>(graphState) : *node;
}

void Report(benchmark::State& state, size_t textBytes) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(textBytes));
}

// range(0): 0 for a node state, 1 for the 64-node graph state.
void BM_StateToJson(benchmark::State& state) {
    Fixture fixture;
    const auto& subject = Subject(state.range(0) != 0);
    const size_t bytes = Tervan::JsonToString(fixture.registry.ToJson(subject), false).size();
    for (auto _ : state) {
        rapidjson::Document document = fixture.registry.ToJson(subject);
        benchmark::DoNotOptimize(document);
    }
    Report(state, bytes);
}

void BM_StateFromJson(benchmark::State& state) {
    Fixture fixture;
    const rapidjson::Document document = fixture.registry.ToJson(Subject(state.range(0) != 0));
    const size_t bytes = Tervan::JsonToString(document, false).size();
    for (auto _ : state) {
        std::unique_ptr<Tervan::ConvertableObject> read = fixture.registry.FromJson(document);
        benchmark::DoNotOptimize(read.get());
    }
    Report(state, bytes);
}

// Object to text and text to object, as a state crosses the wire.
void BM_StateTextRoundTrip(benchmark::State& state) {
    Fixture fixture;
    const auto& subject = Subject(state.range(0) != 0);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = Tervan::JsonToString(fixture.registry.ToJson(subject), false);
        std::unique_ptr<Tervan::ConvertableObject> read = fixture.registry.FromJson(text);
        benchmark::DoNotOptimize(read.get());
        bytes = text.size();
    }
    Report(state, bytes);
}

// Baseline: a deep copy of the finished document into a fresh one.
void BM_BaselineDocumentCopy(benchmark::State& state) {
    Fixture fixture;
    const rapidjson::Document source = fixture.registry.ToJson(Subject(state.range(0) != 0));
    const size_t bytes = Tervan::JsonToString(source, false).size();
    for (auto _ : state) {
        rapidjson::Document copy;
        copy.CopyFrom(source, copy.GetAllocator());
        benchmark::DoNotOptimize(copy);
    }
    Report(state, bytes);
}

// Baseline: the same document written as text and parsed again, with rapidjson alone.
void BM_BaselineTextRoundTrip(benchmark::State& state) {
    Fixture fixture;
    const rapidjson::Document source = fixture.registry.ToJson(Subject(state.range(0) != 0));
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = Tervan::JsonToString(source, false);
        rapidjson::Document parsed;
        if (!Tervan::ParseJson(parsed, text)) {
            throw std::runtime_error("unparsable benchmark text");
        }
        benchmark::DoNotOptimize(parsed);
        bytes = text.size();
    }
    Report(state, bytes);
}

void Arguments(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgName("graph64")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_StateToJson)->Apply(Arguments);
BENCHMARK(BM_StateFromJson)->Apply(Arguments);
BENCHMARK(BM_StateTextRoundTrip)->Apply(Arguments);
BENCHMARK(BM_BaselineDocumentCopy)->Apply(Arguments);
BENCHMARK(BM_BaselineTextRoundTrip)->Apply(Arguments);

} // namespace
