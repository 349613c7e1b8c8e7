#pragma once

#include "kit/system/QuonUserDefaults.h"
#include "runtime/QuonMutex.h"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace quon {

// User defaults kept in one JSON object file, by default
// $XDG_CONFIG_HOME/QuonMixer/user-defaults.json (~/.config/QuonMixer/user-defaults.json).
//
// The file is read once, at construction; reads are then served from memory and every change
// rewrites the whole file atomically. Values of other types that another version wrote are kept.
// A damaged file (not a JSON object) is treated as empty and, on the first write, moved aside to
// "<name>.damaged" instead of being overwritten silently.
//
// Thread safety: `lock_` guards the values and the damaged flag and is held across the file write,
// so writes reach the disk in the order they were made.
class XdgUserDefaults final : public QuonUserDefaults {
public:
    static std::filesystem::path defaultFile();

    explicit XdgUserDefaults(std::filesystem::path file = defaultFile());

    [[nodiscard]] std::optional<std::string> string(std::string_view key) const override;
    bool set(std::string_view key, std::string_view value) override;
    bool remove(std::string_view key) override;

    [[nodiscard]] const std::filesystem::path& file() const { return file_; }

private:
    bool persistLocked() REQUIRES(lock_);

    const std::filesystem::path file_;
    mutable Mutex lock_;
    nlohmann::json values_ GUARDED_BY(lock_) = nlohmann::json::object();
    bool damaged_ GUARDED_BY(lock_) = false;
};

} // namespace quon
