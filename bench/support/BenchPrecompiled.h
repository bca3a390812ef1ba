#pragma once

// The headers most benchmark programs parse: Google Benchmark, the standard library's containers, threads and
// utilities, and the pipes, states, executors and sample data they measure. Precompiled once per batch build.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "graph/engine/execution/Kernel.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/state/NodeState.h"
#include "sample_data/AnalogData.h"
#include "sample_data/DigitalData.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/tasks/DefaultTaskExecutorProvider.h"
#include "tervan_base/time/SamplingConfiguration.h"
