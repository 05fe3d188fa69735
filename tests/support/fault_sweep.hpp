#pragma once

// Fault sweeps: one exchange runs again and again with its Nth I/O failed, N = 1, 2, 3, ..., until
// a run passes. Every run the fault struck must end in a clear error of an expected kind; the
// first run it no longer reaches must pass.

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace olvex::test {

// What one run of the exchange gave.
struct FaultRun {
    Status outcome;
    bool struck = false;  // the injected fault happened
};

// Runs `run(n)` for n = 1 up to `max_n` and stops after the first run whose fault did not strike.
// Each broken rule is a test failure. The sweep's summary, such as "1-9 network, 10 timeout,
// passes at 11", goes to the test's record under `name` and to one line on stdout.
void sweep_faults(std::string_view name, std::size_t max_n, const std::set<ErrorKind>& allowed,
                  const std::function<FaultRun(std::size_t)>& run);

}  // namespace olvex::test
