/*
 * Calls the given run with a rising fault number, checks each outcome and folds the results into
 * one summary line. Failures are recorded without ending the loop, so the sweep goes on to the
 * first run that is not struck, or to the limit, and the summary shows the whole pattern.
 */
#include "tests/support/fault_sweep.hpp"

#include <iostream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace olvex::test {

namespace {

// Consecutive runs that ended in the same kind, as one "from-to kind" item.
struct Span {
    // Both ends are inclusive; a single run has `from` equal to `to`.
    std::size_t from = 0;
    std::size_t to = 0;
    std::string kind;
};

std::string summary(const std::vector<Span>& spans, std::optional<std::size_t> passed_at, std::size_t max_n) {
    std::string out;
    for (const auto& s : spans) {
        out += std::to_string(s.from);
        if (s.to != s.from) out += "-" + std::to_string(s.to);
        // The trailing comma is right for the last item too, because the closing words about the
        // pass follow in either case.
        out += " " + s.kind + ", ";
    }
    out += passed_at ? "passes at " + std::to_string(*passed_at) : "no pass up to " + std::to_string(max_n);
    return out;
}

}  // namespace

void sweep_faults(std::string_view name, std::size_t max_n, const std::set<ErrorKind>& allowed,
                  const std::function<FaultRun(std::size_t)>& run) {
    std::vector<Span> spans;
    std::optional<std::size_t> passed_at;
    for (std::size_t n = 1; n <= max_n; ++n) {
        // Puts the fault number on every failure reported in this round, including those raised
        // inside `run`.
        SCOPED_TRACE("failing I/O number " + std::to_string(n));
        FaultRun r = run(n);
        if (!r.struck) {
            EXPECT_TRUE(r.outcome) << "a run without a fault failed: " << r.outcome.error();
            passed_at = n;
            break;
        }
        if (r.outcome) {
            ADD_FAILURE() << "the fault struck, yet the exchange reported success";
            spans.push_back(Span{n, n, "success"});
            continue;
        }
        const Error& e = r.outcome.error();
        EXPECT_TRUE(allowed.count(e.kind)) << "unexpected kind: " << e;
        std::string kind(e.code());
        // Extends the last span while the kind repeats: network at 1 and 2, then timeout at 3,
        // gives the spans 1-2 and 3-3.
        if (!spans.empty() && spans.back().kind == kind && spans.back().to + 1 == n) spans.back().to = n;
        else spans.push_back(Span{n, n, kind});
    }
    EXPECT_TRUE(passed_at) << "the exchange still met the fault after " << max_n << " I/Os";
    std::string line = summary(spans, passed_at, max_n);
    ::testing::Test::RecordProperty(std::string(name), line);
    std::cout << "[  sweep   ] " << name << ": " << line << std::endl;
}

}  // namespace olvex::test
