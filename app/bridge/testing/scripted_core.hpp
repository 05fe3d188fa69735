#pragma once

// A core that follows a script, behind a CoreApi: request in, exact reply out. For the cases the
// real core cannot be made to show on demand (an unreadable reply, a null reply, a reply held back
// while another thread races it) and for fixed states in previews.
//
//     ScriptedCore core;
//     core.answer("open", R"({"ok":7})");
//     core.answer("conn.home", R"({"ok":null})");
//     auto home = call<QString>(core.api(), 7, "conn.home");   // "empty reply to conn.home"
//     core.methods();                                          // {"conn.home"}
//
// Every request is recorded, and every reply handed out is tracked until it is freed: a free of
// a pointer that is not out (twice, or a null one) is counted as a bad free instead of crashing.
//
// "changes" and "close" behave like the core's unless scripted: "changes" waits up to its
// "timeoutMs" for a reply pushed with pushChanges, and after "close" fails with "cancelled", "the
// core is closed", also while it waits.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/envelope.hpp"

namespace olvex::app::testing {

class ScriptedCore {
public:
    // The exact reply text, or no reply at all (olvex_call's null pointer).
    using Reply = std::optional<std::string>;
    // Computes the reply to one request, given as parsed JSON. May block (for race cases).
    using Handler = std::function<Reply(const nlohmann::json& request)>;

    // Unscripted methods get an "internal" error reply naming them.
    ScriptedCore();
    // Unscripted methods go to `fallback` (the real core, say), recorded all the same.
    explicit ScriptedCore(CoreApi fallback);

    // Queues a reply for `method`. The replies of one method are handed out in order; the last one
    // stays and answers every later request.
    void answer(const std::string& method, Reply reply);
    // Answers every request of `method` with `handler` (instead of queued replies).
    void handle(const std::string& method, Handler handler);

    // Hands `reply` (a whole reply text: an item list, an error, or garbage) to the next "changes".
    void pushChanges(std::string reply);

    // The table to give the bridge. It shares this script's state and may outlive this object.
    [[nodiscard]] CoreApi api() const;

    // Every request text, in arrival order; the methods alone; the parsed requests of one method.
    [[nodiscard]] std::vector<std::string> requests() const;
    [[nodiscard]] std::vector<std::string> methods() const;
    [[nodiscard]] std::vector<nlohmann::json> requestsOf(const std::string& method) const;
    [[nodiscard]] std::size_t count(const std::string& method) const;

    // Replies handed out (not null), freed, still out, and frees of a pointer that was not out.
    [[nodiscard]] std::size_t handedOut() const;
    [[nodiscard]] std::size_t freed() const;
    [[nodiscard]] std::size_t outstanding() const;
    [[nodiscard]] std::size_t badFrees() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace olvex::app::testing
