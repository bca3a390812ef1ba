#include "tervan_base/DependencyInjector.h"

namespace Tervan {

DependencyInjectionBase::~DependencyInjectionBase() = default;

void DependencyInjector::Add(std::shared_ptr<DependencyInjectionBase> provider) {
    if (!mImplementation) {
        mImplementation = std::make_shared<Detail::DependencyInjectorImplementation>();
    }
    mImplementation->mProviders.push_back(std::move(provider));
}

void DependencyInjector::FindFirst(void* context, MatchFunction matches) const {
    if (!mImplementation) {
        return;
    }
    for (const auto& provider : mImplementation->mProviders) {
        if (matches(context, provider)) {
            return;
        }
    }
}

} // namespace Tervan
