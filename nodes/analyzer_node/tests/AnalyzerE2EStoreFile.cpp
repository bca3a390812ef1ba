// Writes the digital store file the analyzer's end-to-end test restores: 205 samples at 1 MHz from the epoch, level
// changes every 5 samples from sample 5 (40 transitions), saved by a real digital store node.
//
//     analyzer_e2e_store_file <path>
#include "AnalyzerNodeTestSupport.h"

#include "graph/actions/StartSerialization.h"
#include "graph/records/SamplingConfigurationData.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: analyzer_e2e_store_file <path>\n";
        return 2;
    }
    try {
        TestSupport::NodeHarness store("Tervan::Graph::DigitalStore");
        store.AttachInput("in");
        if (!store.Start()) {
            throw std::runtime_error("the store did not start");
        }
        store.Push(std::make_shared<Tervan::Graph::SamplingConfigurationData>(
            Tervan::SamplingConfiguration{1e6, Tervan::GraphTime()}, 0.0));
        store.Push(AnalyzerNodeTestSupport::MakeChunk(std::vector<uint64_t>(41, 5), Tervan::Digital::BitState::Low));
        store.RunUntilIdle();
        Tervan::Graph::NodeActions::StartSerialization save;
        save.mPath = argv[1];
        store.GetStore().Dispatch(save);
    } catch (const std::exception& error) {
        std::cerr << "analyzer_e2e_store_file: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
