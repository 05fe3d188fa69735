/*
 * Each request goes through State::call, which records it and then tries, in this order, a
 * handler, a queued reply, the fallback core, and the built-in "changes", "close" and error
 * replies. The reply leaves as a raw pointer that is entered in a set of live pointers, and
 * State::free takes it out again and picks the deallocator that matches its origin. Scripting
 * calls, inspection calls and the table from api() all work on one State under one mutex. That
 * mutex is let go before a handler or the fallback runs, because either may block or call back in.
 */
#include "bridge/testing/scripted_core.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace olvex::app::testing {

namespace {

constexpr const char* closedReply = R"({"error":{"code":"cancelled","message":"the core is closed","trust":null}})";

// Text that does not parse arrives here as a discarded value, which is no object, so it counts as
// the empty method name.
std::string methodOf(const nlohmann::json& request) {
    if (!request.is_object()) return {};
    const auto m = request.find("method");
    return m != request.end() && m->is_string() ? m->get<std::string>() : std::string();
}

std::string errorReply(const std::string& message) {
    return nlohmann::json{{"error", {{"code", "internal"}, {"message", message}, {"trust", nullptr}}}}.dump();
}

}  // namespace

// The mutex guards every member except `fallback`, which the constructor sets before the state can
// be shared and which is only read afterwards.
struct ScriptedCore::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::optional<CoreApi> fallback;

    std::map<std::string, std::deque<Reply>> queued;
    std::map<std::string, Handler> handlers;
    std::deque<std::string> changes;
    bool closed = false;

    std::vector<std::string> requests;
    std::set<char*> out;
    // A subset of `out`: the pointers that must go back to the fallback's own free instead of
    // std::free.
    std::set<char*> fromFallback;
    std::size_t handedOut = 0;
    std::size_t freed = 0;
    std::size_t badFrees = 0;

    // Copies the text with its closing NUL, so {"ok":7} takes 9 bytes. It locks the mutex itself,
    // so the caller must not hold it.
    char* hand(const Reply& reply) {
        if (!reply) return nullptr;
        char* p = static_cast<char*>(std::malloc(reply->size() + 1));
        std::memcpy(p, reply->c_str(), reply->size() + 1);
        std::lock_guard lock(mutex);
        out.insert(p);
        ++handedOut;
        return p;
    }

    // The built-in "changes": a pushed reply, or [] after the time-out, or closed.
    Reply waitForChanges(const nlohmann::json& request) {
        // A missing, negative or fractional time-out leaves this default of one second.
        std::uint64_t ms = 1000;
        if (auto p = request.find("params"); p != request.end() && p->is_object()) {
            if (auto t = p->find("timeoutMs"); t != p->end() && t->is_number_unsigned()) ms = t->get<std::uint64_t>();
        }
        std::unique_lock lock(mutex);
        // The wait gives up the mutex, so pushes and "close" can get in. The predicate lets a
        // reply pushed earlier return at once and ignores spurious wake-ups. The cap of 60000 also
        // keeps a huge count from overflowing the duration.
        changed.wait_for(lock, std::chrono::milliseconds(std::min<std::uint64_t>(ms, 60000)),
                         [&] { return closed || !changes.empty(); });
        // Tested before the queue: once closed, replies still waiting there are not delivered.
        if (closed) return std::string(closedReply);
        if (changes.empty()) return std::string(R"({"ok":[]})");
        std::string next = std::move(changes.front());
        changes.pop_front();
        return next;
    }

    char* call(const char* text) {
        const std::string request = text ? text : "";
        const auto parsed = nlohmann::json::parse(request, nullptr, false);
        const std::string method = methodOf(parsed);
        Handler handler;
        std::optional<Reply> scripted;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            if (auto h = handlers.find(method); h != handlers.end()) {
                // Copied so that it can run after the lock is gone; a handler may then block, or
                // call answer() or requests(), without a deadlock.
                handler = h->second;
            } else if (auto q = queued.find(method); q != queued.end() && !q->second.empty()) {
                scripted = q->second.front();
                if (q->second.size() > 1) q->second.pop_front();
            }
        }
        if (handler) return hand(handler(parsed));
        if (scripted) return hand(*scripted);
        // A scripted "close" has returned by now, so it does not set `closed` or wake those who
        // wait.
        if (method == "close") {
            {
                std::lock_guard lock(mutex);
                closed = true;
            }
            changed.notify_all();
        }
        if (fallback) {
            // Gets the caller's own pointer, so a null request reaches the fallback as null
            // although it was recorded as an empty text.
            char* reply = fallback->call(text);
            if (reply) {
                std::lock_guard lock(mutex);
                out.insert(reply);
                fromFallback.insert(reply);
                ++handedOut;
            }
            return reply;
        }
        if (method == "changes") return hand(waitForChanges(parsed));
        if (method == "close") return hand(std::string(R"({"ok":null})"));
        return hand(errorReply("unscripted request " + method));
    }

    void free(char* p) {
        bool real = false;
        {
            std::lock_guard lock(mutex);
            // Whoever erases the pointer owns the free, so of two racing frees one counts as bad.
            // The erase must come before the memory is released: otherwise another thread could be
            // given the same address and have its new entry removed here.
            if (!p || out.erase(p) == 0) {
                ++badFrees;
                return;
            }
            ++freed;
            real = fromFallback.erase(p) > 0;
        }
        if (real) {
            fallback->free(p);
        } else {
            std::free(p);
        }
    }
};

ScriptedCore::ScriptedCore() : state_(std::make_shared<State>()) {}

ScriptedCore::ScriptedCore(CoreApi fallback) : ScriptedCore() { state_->fallback = std::move(fallback); }

void ScriptedCore::answer(const std::string& method, Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->queued[method].push_back(std::move(reply));
}

void ScriptedCore::handle(const std::string& method, Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handlers[method] = std::move(handler);
}

// Waiting "changes" requests share one queue. A push wakes them all, one takes the reply, and the
// rest go on waiting for their remaining time.
void ScriptedCore::pushChanges(std::string reply) {
    {
        std::lock_guard lock(state_->mutex);
        state_->changes.push_back(std::move(reply));
    }
    state_->changed.notify_all();
}

CoreApi ScriptedCore::api() const {
    auto state = state_;
    return CoreApi{[state](const char* text) { return state->call(text); }, [state](char* p) { state->free(p); }};
}

std::vector<std::string> ScriptedCore::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

// requests() returns a copy, so the parsing runs without the lock. An unreadable request gives an
// empty name, which keeps the positions equal to those in requests().
std::vector<std::string> ScriptedCore::methods() const {
    std::vector<std::string> out;
    for (const auto& text : requests()) out.push_back(methodOf(nlohmann::json::parse(text, nullptr, false)));
    return out;
}

std::vector<nlohmann::json> ScriptedCore::requestsOf(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const auto& text : requests()) {
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (methodOf(parsed) == method) out.push_back(std::move(parsed));
    }
    return out;
}

std::size_t ScriptedCore::count(const std::string& method) const {
    const auto all = methods();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), method));
}

std::size_t ScriptedCore::handedOut() const {
    std::lock_guard lock(state_->mutex);
    return state_->handedOut;
}

std::size_t ScriptedCore::freed() const {
    std::lock_guard lock(state_->mutex);
    return state_->freed;
}

std::size_t ScriptedCore::outstanding() const {
    std::lock_guard lock(state_->mutex);
    return state_->out.size();
}

std::size_t ScriptedCore::badFrees() const {
    std::lock_guard lock(state_->mutex);
    return state_->badFrees;
}

}  // namespace olvex::app::testing
