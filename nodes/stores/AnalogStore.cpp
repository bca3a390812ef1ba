/*
 * Runs a graph node that stores analog samples, by binding generic store logic to the analog data
 * types. The node has no logic of its own: one internals object, created with the node, serves its
 * setup, execution and API calls alike. Stopping and destroying the node are the two cases handled
 * differently here.
 */
#include "stores/AnalogStore.h"

#include "graph/actions/signal/SetDiscardDataOlderThanJsonConverter.h"
#include "graph/actions/node/SetSerializationStatusJsonConverter.h"
#include "graph/actions/signal/SetValueConfigurationJsonConverter.h"
#include "graph/actions/node/StartDeserializationActionJsonConverter.h"
#include "graph/actions/node/StartSerializationActionJsonConverter.h"
#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/AnalogDataCollectionReader.h"
#include "stores/AnalogStoreApi.h"
#include "stores/AnalogStoreState.h"
#include "stores/AnalogStoreStateJsonConverter.h"
#include "stores/detail/StoreNodeInternals.h"

#include <utility>

namespace Tervan::Graph {

namespace Detail {

struct AnalogStoreKind {
    using Chunk = AnalogData;
    using Collection = AnalogDataCollection;
    using State = AnalogStoreState;
    using StoreApi = AnalogStoreApi;
    static constexpr bool kAnalog = true;
};

// Adds nothing to the template, but a named class, unlike an alias, can be forward-declared
// without the template's definition.
class AnalogStoreInternals : public StoreNodeInternals<AnalogStoreKind> {};

} // namespace Detail

TERVAN_DEFINE_TYPE_ID(AnalogStore, "Tervan::Graph::AnalogStore")

AnalogStore::AnalogStore() : Kernel(TypeId()), mInternals(std::make_shared<Detail::AnalogStoreInternals>()) {}

// The internals are held by shared_ptr, so another holder could keep them alive after the node;
// closing explicitly ties the collection's end to the node, not to the last reference.
AnalogStore::~AnalogStore() {
    mInternals->CloseCollection();
}

std::shared_ptr<NodeState> AnalogStore::GetInitialState() {
    return mInternals->GetInitialState();
}

// Dock and injector are moved on to the internals, so neither may be used here after the call.
void AnalogStore::Initialize(Redux::ReduxStore& store,
                             InternalPipeDock&& dock,
                             DependencyInjector injector,
                             const Configuration& configuration) {
    mInternals->Initialize(store, std::move(dock), std::move(injector), configuration);
}

bool AnalogStore::IsValid(Redux::ReduxStore::Dispatcher& dispatcher) {
    return mInternals->IsValid(dispatcher);
}

void AnalogStore::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->StartExecution(dispatcher);
}

void AnalogStore::Execute(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->Execute(dispatcher);
}

// Stopping does not close the collection; that waits for the destructor, since a stopped node can
// be started again.
void AnalogStore::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {}

std::unique_ptr<Api> AnalogStore::GetApi() {
    return mInternals->GetApi();
}

std::vector<std::unique_ptr<Converter>> AnalogStore::GetConverters() {
    return MakeConverters<
        AnalogActions::SetValueConfigurationJsonConverter, AnalogStoreStateJsonConverter,
        StoreActions::SetDiscardDataOlderThanJsonConverter, NodeActions::StartSerializationActionJsonConverter,
        NodeActions::StartDeserializationActionJsonConverter, NodeActions::SetSerializationStatusJsonConverter>();
}

} // namespace Tervan::Graph
