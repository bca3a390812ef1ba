#pragma once

#include "graph/engine/execution/Kernel.h"

#include <memory>
#include <string>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class KernelFactoryImplementation;
} // namespace Detail

// Makes kernels of the node kinds by type id. The set of kinds is fixed when the factory is built; afterwards the
// factory is only read, so any thread may use it.
class KernelFactory {
public:
    // Registers every node kind.
    KernelFactory();
    ~KernelFactory();

    KernelFactory(const KernelFactory&) = delete;
    KernelFactory& operator=(const KernelFactory&) = delete;

    // A new, not yet initialised kernel of the kind whose type id is exactly `type` (byte for byte, so case and
    // surrounding spaces matter); any other text throws std::runtime_error "type is unknown". An exception from the
    // kind's constructor passes through.
    std::unique_ptr<Kernel> Create(const std::string& type) const;

    // The type ids of the node kinds, in registration order.
    std::vector<std::string> GetTypes() const;

private:
    std::unique_ptr<Detail::KernelFactoryImplementation> mImplementation;
};

} // namespace Tervan::Graph
