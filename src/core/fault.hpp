// Internal faults: broken invariants, failed one-time set-up, exhausted limits.
// They abandon the current call; only the boundary guard of an entry point
// catches them and turns them into the module's internal-fault exception.
#pragma once

#include <stdexcept>
#include <string>

namespace siteamp {

class InternalFault : public std::runtime_error {
public:
    explicit InternalFault(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace siteamp
