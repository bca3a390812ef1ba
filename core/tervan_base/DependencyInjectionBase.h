#pragma once

namespace Tervan {

// Root of every provider kept by the dependency injector.
class DependencyInjectionBase {
public:
    virtual ~DependencyInjectionBase();
};

} // namespace Tervan
