/*
 * Keeps a creator function for each node kind under its type id, next to a separate list of the
 * ids. The constructor fills both through Register; afterwards Create looks up a creator and calls
 * it, while GetTypes returns a copy of the list. Both containers are written only during
 * construction, which is what lets the const methods read them without a lock.
 */
#include "graph/engine/execution/KernelFactory.h"

#include "analog_calibration_filter/AnalogCalibrationFilter.h"
#include "analyzer_node/AnalyzerNode.h"
#include "disaggregator_node/DisaggregatorNode.h"
#include "exporter_node/ExporterNode.h"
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
#include "usb_interface_node/UsbInterfaceNode.h"

#include <functional>
#include <map>
#include <stdexcept>

namespace Tervan::Graph {

namespace Detail {

// Two containers are needed because the map sorts its keys by text and so loses the order of
// registration.
class KernelFactoryImplementation {
public:
    // The kind's type id comes from the kind itself, so a kernel is always created under its own id.
    template <typename Kind>
    void Register() {
        const std::string& type = Kind::TypeId().GetName();
        // The lambda builds the kind only when called, so registering constructs no kernel.
        // Registering one id twice would replace the creator here but list the id twice in mTypes.
        mCreators.insert_or_assign(type, [] { return std::unique_ptr<Kernel>(std::make_unique<Kind>()); });
        mTypes.push_back(type);
    }

    std::map<std::string, std::function<std::unique_ptr<Kernel>()>> mCreators;
    // The type ids in registration order: the graph's list of node kinds.
    std::vector<std::string> mTypes;
};

} // namespace Detail

KernelFactory::KernelFactory() : mImplementation(std::make_unique<Detail::KernelFactoryImplementation>()) {
    // This order is the graph's list of node kinds, as clients see it.
    mImplementation->Register<DisaggregatorNode>();
    mImplementation->Register<AnalogCreatorNode>();
    mImplementation->Register<AnalogRenderer>();
    mImplementation->Register<AnalogStore>();
    mImplementation->Register<AnalogMeasurer>();
    mImplementation->Register<AnalogTriggerNode>();
    mImplementation->Register<AnalogCalibrationFilter>();
    mImplementation->Register<DigitalCreatorNode>();
    mImplementation->Register<DigitalStore>();
    mImplementation->Register<DigitalRenderer>();
    mImplementation->Register<DigitalMeasurer>();
    mImplementation->Register<DigitalTriggerNode>();
    mImplementation->Register<DigitalExporterNode>();
    mImplementation->Register<AnalogExporterNode>();
    mImplementation->Register<AnalyzerNode>();
    mImplementation->Register<UsbInterfaceNode>();
}

// Defaulted here, where KernelFactoryImplementation is a complete type, because the unique_ptr
// member has to delete it.
KernelFactory::~KernelFactory() = default;

std::unique_ptr<Kernel> KernelFactory::Create(const std::string& type) const {
    const auto creator = mImplementation->mCreators.find(type);
    if (creator == mImplementation->mCreators.end()) {
        throw std::runtime_error("type is unknown");
    }
    // Runs the stored lambda, so each call yields a separate kernel owned by the caller alone.
    return creator->second();
}

std::vector<std::string> KernelFactory::GetTypes() const {
    return mImplementation->mTypes;
}

} // namespace Tervan::Graph
