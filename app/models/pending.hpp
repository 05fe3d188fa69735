#pragma once

// How the models wait without blocking the main thread.
//
// - `Pending<T>` is the handle of an operation that "waits": it finishes on the main thread once
//   the operation's results are applied, and runs what was chained to it right then. It never
//   blocks: a caller that needs the end chains with `then`, a test spins the event loop until
//   `isFinished()`.
// - `runDetached` runs one piece of core work on the models' pool (never on the main thread) and
//   hands its value back through a queued call on the main thread, guarded by a QPointer: a model
//   dropped meanwhile (a saved or deleted site's browser) never sees the late result. The work
//   gets values only (a Core, a Connection, ids, paths), never a model.

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace olvex::app {

// The value of an operation that gives none.
struct Unit {
    friend bool operator==(Unit, Unit) = default;
};

// Main thread only.
template <class T = Unit>
class Pending {
public:
    Pending() : state_(std::make_shared<State>()) {}
    [[nodiscard]] static Pending finished(T value = T{}) {
        Pending p;
        p.finish(std::move(value));
        return p;
    }

    [[nodiscard]] bool isFinished() const { return state_->value.has_value(); }
    // The value, once finished.
    [[nodiscard]] const T& value() const { return *state_->value; }

    // Finishing twice keeps the first value.
    void finish(T value = T{}) const {
        if (state_->value) return;
        state_->value = std::move(value);
        auto next = std::move(state_->next);
        state_->next.clear();
        for (auto& f : next) f(*state_->value);
    }
    // Runs `f` with the value when finished; at once when it already is.
    void then(std::function<void(const T&)> f) const {
        if (state_->value)
            f(*state_->value);
        else
            state_->next.push_back(std::move(f));
    }

private:
    struct State {
        std::optional<T> value;
        std::vector<std::function<void(const T&)>> next;
    };
    std::shared_ptr<State> state_;
};

// Runs `fn` on the main thread, in the order of posting; dropped when `guard` has gone by then.
template <class Fn>
void onMainThread(QPointer<QObject> guard, Fn fn) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard = std::move(guard), fn = std::move(fn)]() mutable {
            if (guard) fn();
        },
        Qt::QueuedConnection);
}

// Runs `work` (values only) on `pool`, then `apply(result)` on the main thread while `receiver`
// exists. The work goes on even when the receiver goes meanwhile: cancelling a waiter never
// cancels the core call it started.
template <class Work, class Apply>
void runDetached(QThreadPool& pool, QObject* receiver, Work work, Apply apply) {
    QPointer<QObject> guard(receiver);
    // std::function wants copies: the shared_ptrs keep move-only captures working. The work is
    // dropped on the pool thread, so a Connection it held is released there, not on the main thread.
    auto todo = std::make_shared<std::optional<Work>>(std::move(work));
    auto then = std::make_shared<Apply>(std::move(apply));
    pool.start([guard, todo, then]() mutable {
        auto result = std::make_shared<std::decay_t<decltype((**todo)())>>((**todo)());
        todo->reset();
        onMainThread(guard, [then = std::move(then), result]() mutable { (*then)(std::move(*result)); });
    });
}

}  // namespace olvex::app
