#pragma once

#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/redux/State.h"

#include <memory>
#include <string>
#include <typeinfo>

namespace Tervan::Graph {

// The body of every state record class's Clone: a copy of the whole record, base parts included, allocated together
// with its reference count; the copy shares the record's type id. Each state class, and each node kind's combined
// state class, overrides Clone as
//     std::shared_ptr<Redux::State> Clone() const override { return CloneStateRecord(*this); }
// A combined class that inherited Clone from a base instead would be cloned as that base and silently lose its own
// class and members; `record` must therefore be exactly of class Record, and anything else ends the process.
template <typename Record>
std::shared_ptr<Redux::State> CloneStateRecord(const Record& record) {
    if (typeid(record) != typeid(Record)) {
        TERVAN_ASSERT_FAIL(std::string("state record class does not override Clone: ") + typeid(record).name());
    }
    return std::make_shared<Record>(record);
}

} // namespace Tervan::Graph
