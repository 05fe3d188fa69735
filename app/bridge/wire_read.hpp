#pragma once

// The checked readers behind Wire<T>: included by wire.hpp, not on its own.

#include "bridge/wire.hpp"

namespace olvex::app {

namespace wire {

// "null", "a flag", "a number", "a text", "a list" or "an object": for failure texts.
[[nodiscard]] std::string kindName(const Json& v);

[[nodiscard]] WireError wrongKind(const char* expected, const Json& found);

// Reads the members of one object by name, in the order asked; the first failure is kept and
// every later read is skipped, so no partial record comes out.
class ObjectReader {
public:
    explicit ObjectReader(const Json& v) : v_(v) {
        if (!v.is_object()) error_ = wrongKind("an object", v);
    }

    template <class T>
    void required(const char* key, T& into) {
        const Json* m = find(key);
        if (!m) return;
        if (m->is_null()) {
            error_ = WireError{key, "null where a value is required"};
            return;
        }
        take(key, *m, into);
    }

    // Missing and null both read as absent.
    template <class T>
    void optional(const char* key, std::optional<T>& into) {
        if (error_) return;
        const auto it = v_.find(key);
        if (it == v_.end() || it->is_null()) {
            into.reset();
            return;
        }
        T value{};
        take(key, *it, value);
        if (!error_) into = std::move(value);
    }

    // Whether the reading so far has failed, and why.
    [[nodiscard]] bool failed() const { return error_.has_value(); }
    [[nodiscard]] const WireError& error() const { return *error_; }
    // The member `key` if the object has it (missing is a failure); null once reading has failed.
    [[nodiscard]] const Json* find(const char* key) {
        if (error_) return nullptr;
        const auto it = v_.find(key);
        if (it == v_.end()) {
            error_ = WireError{key, "missing"};
            return nullptr;
        }
        return &*it;
    }
    void fail(WireError e) {
        if (!error_) error_ = std::move(e);
    }

    template <class R>
    [[nodiscard]] WireRead<R> finish(R&& value) {
        if (error_) return tl::unexpected(*error_);
        return std::forward<R>(value);
    }

private:
    template <class T>
    void take(const char* key, const Json& m, T& into) {
        auto r = Wire<T>::read(m);
        if (!r) {
            error_ = r.error().under(key);
            return;
        }
        into = std::move(*r);
    }

    const Json& v_;
    std::optional<WireError> error_;
};

}  // namespace wire

template <>
struct Wire<std::uint16_t> {
    static WireRead<std::uint16_t> read(const Json& v);
};
template <>
struct Wire<std::uint32_t> {
    static WireRead<std::uint32_t> read(const Json& v);
};
template <>
struct Wire<std::uint64_t> {
    static WireRead<std::uint64_t> read(const Json& v);
};
template <>
struct Wire<std::int64_t> {
    static WireRead<std::int64_t> read(const Json& v);
};
template <>
struct Wire<bool> {
    static WireRead<bool> read(const Json& v);
};
template <>
struct Wire<QString> {
    static WireRead<QString> read(const Json& v);
};

// One bad element fails the whole list.
template <class T>
struct Wire<QList<T>> {
    static WireRead<QList<T>> read(const Json& v) {
        if (!v.is_array()) return tl::unexpected(wire::wrongKind("a list", v));
        QList<T> out;
        out.reserve(static_cast<qsizetype>(v.size()));
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto r = Wire<T>::read(v[i]);
            if (!r) return tl::unexpected(r.error().under("[" + std::to_string(i) + "]"));
            out.push_back(std::move(*r));
        }
        return out;
    }
};

#define OLVEX_WIRE_DECLARE(T)                  \
    template <>                                \
    struct Wire<T> {                           \
        static WireRead<T> read(const Json& v); \
    }
OLVEX_WIRE_DECLARE(Protocol);
OLVEX_WIRE_DECLARE(AuthKind);
OLVEX_WIRE_DECLARE(EntryKind);
OLVEX_WIRE_DECLARE(TransferDirection);
OLVEX_WIRE_DECLARE(Collision);
OLVEX_WIRE_DECLARE(LogDirection);
OLVEX_WIRE_DECLARE(Site);
OLVEX_WIRE_DECLARE(SiteSecrets);
OLVEX_WIRE_DECLARE(Entry);
OLVEX_WIRE_DECLARE(TransferState);
OLVEX_WIRE_DECLARE(TransferItem);
OLVEX_WIRE_DECLARE(LogLine);
OLVEX_WIRE_DECLARE(GeneratedKey);
OLVEX_WIRE_DECLARE(TrustPrompt);
#undef OLVEX_WIRE_DECLARE

}  // namespace olvex::app
