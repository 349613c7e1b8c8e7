#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quon {

// The error side of a Result, so that a Result<T, E> can be built unambiguously even when T and E
// are the same type: `return fail(ProcessTapError::...)`.
template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

// A value or an error, for operations that may fail. No exceptions cross threads or real-time
// callbacks, so fallible work returns one of these.
template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Failure<E> f) : storage_(std::in_place_index<1>, std::move(f.error)) {} // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool ok() const { return storage_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(storage_); }
    const T& value() const& { assert(ok()); return std::get<0>(storage_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(storage_)); }
    const E& error() const { assert(!ok()); return std::get<1>(storage_); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, E> storage_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(Failure<E> f) : error_(std::move(f.error)) {} // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const { assert(!ok()); return *error_; }

private:
    std::optional<E> error_;
};

} // namespace quon

// Early return on failure, the one way to pass an error up:
//   QUON_TRY(name, readString(j, "name")); // declares `auto name` with the value, or returns the error
//   QUON_TRY_OK(writeFile(path, bytes));   // for a Result<void, E>, or when the value is not needed
// The enclosing function must return a Result whose error type the failed one's error converts to.
#define QUON_TRY(var, expr)                                                                                            \
    auto quonTry_##var = (expr);                                                                                       \
    if (!quonTry_##var.ok()) return ::quon::fail(quonTry_##var.error());                                               \
    auto var = std::move(quonTry_##var).value()

#define QUON_TRY_OK(expr)                                                                                              \
    do {                                                                                                               \
        auto&& quonTryResult_ = (expr);                                                                                \
        if (!quonTryResult_.ok()) return ::quon::fail(quonTryResult_.error());                                         \
    } while (false)
