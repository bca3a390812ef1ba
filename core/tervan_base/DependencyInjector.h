#pragma once

#include "tervan_base/DependencyInjectionBase.h"

#include <memory>
#include <vector>

namespace Tervan {

namespace Detail {
// The shared provider list, in insertion order.
struct DependencyInjectorImplementation {
    std::vector<std::shared_ptr<DependencyInjectionBase>> mProviders;
};
} // namespace Detail

// A value handle on a shared list of providers. Copies share the list; providers are added on one thread before
// the injector is handed out, after which any thread may look up.
class DependencyInjector {
public:
    DependencyInjector() = default;
    DependencyInjector(const DependencyInjector&) = default;
    DependencyInjector& operator=(const DependencyInjector&) = default;
    DependencyInjector(DependencyInjector&&) noexcept = default;
    DependencyInjector& operator=(DependencyInjector&&) noexcept = default;
    ~DependencyInjector() = default;

    // Appends the provider (unchecked), creating the list on the first call.
    void Add(std::shared_ptr<DependencyInjectionBase> provider);

    // A new injector with a list of its own: `provider` first, then this one's providers. This one is not changed, and
    // providers added to it later do not reach the new one. A lookup finds `provider` before any provider of this one.
    DependencyInjector WithFirst(std::shared_ptr<DependencyInjectionBase> provider) const;

    // The first provider, in insertion order, that is a T; null when there is none.
    template <typename T>
    std::shared_ptr<T> Get() const {
        std::shared_ptr<T> found;
        Find([&found](const std::shared_ptr<DependencyInjectionBase>& provider) {
            found = std::dynamic_pointer_cast<T>(provider);
            return found != nullptr;
        });
        return found;
    }

private:
    // Calls `matches` on each provider in order until it returns true.
    template <typename Match>
    void Find(Match&& matches) const {
        FindFirst(&matches, [](void* context, const std::shared_ptr<DependencyInjectionBase>& provider) {
            return (*static_cast<Match*>(context))(provider);
        });
    }

    using MatchFunction = bool (*)(void* context, const std::shared_ptr<DependencyInjectionBase>& provider);
    void FindFirst(void* context, MatchFunction matches) const;

    std::shared_ptr<Detail::DependencyInjectorImplementation> mImplementation;
};

} // namespace Tervan

#include "tervan_base/TervanException.h"

namespace Tervan {

// The provider a consumer cannot work without: throws TervanException "Unable to obtain desired interface" when the
// injector has none.
template <typename T>
std::shared_ptr<T> RequireProvider(const DependencyInjector& injector) {
    auto provider = injector.Get<T>();
    if (!provider) {
        throw TervanException("Unable to obtain desired interface");
    }
    return provider;
}

} // namespace Tervan
