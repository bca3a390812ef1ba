#pragma once

#include "graph/engine/execution/Kernel.h"

#include <map>
#include <memory>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class AnalogCalibrationFilterInternals;
} // namespace Detail

// Corrects one analog channel's samples with the capture device's calibration. "in" carries the channel's stream as
// the disaggregator sends it: a SamplingConfigurationData, then VectorData<int16_t> records of samples. For the
// stream's sample rate and the node's channel the node takes the calibration set from its state, runs the set's
// five-section IIR filter over the samples in whole blocks of 8 (holding fewer than 8 over to the next record), drops
// the filter's first impulseLength outputs of the stream and moves the time of sample zero by impulseLength -
// groupDelay samples, so that output sample j is filtered sample j + impulseLength and lies at the time of input
// sample j + impulseLength - groupDelay. Without calibration data in its state it passes both kinds of record through
// unchanged. Every record sent goes to every attached index of "out", shared.
//
// Each SamplingConfigurationData starts a stream (every capture sends one): the calibration and channel are taken
// from the state then, the filter starts from zero state and the transient is dropped again, so a capture at another
// rate is filtered and timed at its own rate. Values set later apply from the next configuration on. A state with
// calibration data but no channel uses channel 0. A stop and a start go on with the stream where it was.
class AnalogCalibrationFilter : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    AnalogCalibrationFilter();
    ~AnalogCalibrationFilter() override;

    std::shared_ptr<NodeState> GetInitialState() override;
    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Configuration& configuration) override;
    // "in" has exactly one connected index and "out" at least one.
    bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Also while an output index attached again has what it held to get.
    bool ShouldProcess(const std::map<Port, PipeState>& pipeStates) override;
    // Binds the ports; the stream, its filter and the samples carried over stay as they were.
    void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Handles at most one record of "in". Refusals throw std::runtime_error (the record is consumed):
    // - "SamplingConfigurationData is required prior to VectorData<AnalogSample>" for samples before any
    //   configuration;
    // - for a configuration while the state holds calibration data: the refusals of CheckCalibration, "The provided
    //   sample rate does not match the sample rates in our calibration data", and "The channel is not among the
    //   calibration sets of the provided sample rate"; the samples that follow are then dropped without a line each,
    //   until the next configuration;
    // - "runFilter failed. the sample data size was " and the count, when the processor has no usable filter variant;
    // - "Data type is unsupported by AnalogCalibrationFilter" for any other record.
    void Execute(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Drops nothing: what waits on "in" is handled after the next start.
    void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // SetCalibrationJsonConverter, SetChannelJsonConverter and AnalogCalibrationFilterStateJsonConverter.
    std::vector<std::unique_ptr<Converter>> GetConverters() override;

private:
    std::shared_ptr<Detail::AnalogCalibrationFilterInternals> mInternals;
};

} // namespace Tervan::Graph
