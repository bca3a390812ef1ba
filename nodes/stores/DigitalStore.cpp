/*
 * Runs the digital store node by forwarding its kernel operations to a shared internals object.
 * The behaviour comes from the StoreNodeInternals template, which DigitalStoreKind binds to the
 * digital chunk, collection, state and interface types. What stays here is the node's type id, its
 * list of converters and the closing of the collection when the node is destroyed.
 */
#include "stores/DigitalStore.h"

#include "graph/actions/signal/SetDiscardDataOlderThanJsonConverter.h"
#include "graph/actions/node/SetSerializationStatusJsonConverter.h"
#include "graph/actions/node/StartDeserializationActionJsonConverter.h"
#include "graph/actions/node/StartSerializationActionJsonConverter.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "stores/DigitalStoreApi.h"
#include "stores/DigitalStoreState.h"
#include "stores/DigitalStoreStateJsonConverter.h"
#include "stores/detail/StoreNodeInternals.h"

#include <utility>

namespace Tervan::Graph {

namespace Detail {

// Compile-time parameters only: no object of this type holds data, and the five members must
// describe the same kind of store.
struct DigitalStoreKind {
    using Chunk = DigitalData;
    using Collection = DigitalDataCollection;
    using State = DigitalStoreState;
    using StoreApi = DigitalStoreApi;
    static constexpr bool kAnalog = false;
};

// A class of its own rather than an alias, so that it can be forward declared by name without the
// template.
class DigitalStoreInternals : public StoreNodeInternals<DigitalStoreKind> {};

} // namespace Detail

TERVAN_DEFINE_TYPE_ID(DigitalStore, "Tervan::Graph::DigitalStore")

DigitalStore::DigitalStore() : Kernel(TypeId()), mInternals(std::make_shared<Detail::DigitalStoreInternals>()) {}

// Interfaces handed out by GetApi share the collection and may outlive the node, so it is closed
// explicitly here; their readers fail from then on.
DigitalStore::~DigitalStore() {
    mInternals->CloseCollection();
}

std::shared_ptr<NodeState> DigitalStore::GetInitialState() {
    return mInternals->GetInitialState();
}

void DigitalStore::Initialize(Redux::ReduxStore& store,
                              InternalPipeDock&& dock,
                              DependencyInjector injector,
                              const Configuration& configuration) {
    // The dock and the injector are handed over by move, while the store and the configuration are
    // passed on by reference.
    mInternals->Initialize(store, std::move(dock), std::move(injector), configuration);
}

bool DigitalStore::IsValid(Redux::ReduxStore::Dispatcher& dispatcher) {
    return mInternals->IsValid(dispatcher);
}

void DigitalStore::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->StartExecution(dispatcher);
}

void DigitalStore::Execute(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->Execute(dispatcher);
}

// Stopping does nothing to the collection, so it remains open until the destructor closes it.
void DigitalStore::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {}

std::unique_ptr<Api> DigitalStore::GetApi() {
    return mInternals->GetApi();
}

std::vector<std::unique_ptr<Converter>> DigitalStore::GetConverters() {
    // The state's converter comes first, then those of the actions the node takes as JSON; an
    // action added later needs its converter listed here too. ClearSerializationStatusPrivate is
    // absent because it is never sent as JSON.
    return MakeConverters<DigitalStoreStateJsonConverter, StoreActions::SetDiscardDataOlderThanJsonConverter,
                          NodeActions::StartSerializationActionJsonConverter,
                          NodeActions::StartDeserializationActionJsonConverter,
                          NodeActions::SetSerializationStatusJsonConverter>();
}

} // namespace Tervan::Graph
