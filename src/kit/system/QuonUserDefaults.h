#pragma once

#include "runtime/QuonMutex.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quon {

// A small persistent key → string store for preferences (the interface language choice, ...).
// Implementations are thread-safe; reads are served from memory.
class QuonUserDefaults {
public:
    virtual ~QuonUserDefaults() = default;
    [[nodiscard]] virtual std::optional<std::string> string(std::string_view key) const = 0;
    // Stores the value; false when it could not be persisted (the value is still used by this
    // process).
    virtual bool set(std::string_view key, std::string_view value) = 0;
    virtual bool remove(std::string_view key) = 0;
};

// Defaults that live as long as the object: tests, and the fallback before the platform's own
// store is installed.
class QuonInMemoryUserDefaults final : public QuonUserDefaults {
public:
    [[nodiscard]] std::optional<std::string> string(std::string_view key) const override;
    bool set(std::string_view key, std::string_view value) override;
    bool remove(std::string_view key) override;

private:
    mutable Mutex lock_;
    std::map<std::string, std::string, std::less<>> values_ GUARDED_BY(lock_);
};

} // namespace quon
