/*
 * Keeps providers in a list that copied injectors share, and looks them up in insertion order.
 */
#include "tervan_base/DependencyInjector.h"

#include <utility>

namespace Tervan {

DependencyInjectionBase::~DependencyInjectionBase() = default;

void DependencyInjector::Add(std::shared_ptr<DependencyInjectionBase> provider) {
    // A copy taken before the first Add() holds a null pointer, so it does not share the list
    // created here.
    if (!mImplementation) {
        mImplementation = std::make_shared<Detail::DependencyInjectorImplementation>();
    }
    mImplementation->mProviders.push_back(std::move(provider));
}

DependencyInjector DependencyInjector::WithFirst(std::shared_ptr<DependencyInjectionBase> provider) const {
    DependencyInjector result;
    // Adding first puts `provider` ahead and creates the result's list, which the insert below
    // dereferences.
    result.Add(std::move(provider));
    if (mImplementation) {
        const auto& providers = mImplementation->mProviders;
        result.mImplementation->mProviders.insert(result.mImplementation->mProviders.end(), providers.begin(),
                                                  providers.end());
    }
    return result;
}

// The match is reported through `context`; with no list or no match it stays untouched.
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
