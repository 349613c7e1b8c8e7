/*
 * Keeps string user defaults in one JSON object file. The constructor reads the file once and
 * string() answers from memory. set() and remove() change the object under lock_ and then rewrite
 * the whole file through persistLocked().
 */
#include "platform/linux/XdgUserDefaults.h"

#include "kit/system/QuonAtomicFile.h"
#include "kit/system/QuonPaths.h"

namespace quon {

std::filesystem::path XdgUserDefaults::defaultFile() {
    return QuonPaths::configDirectory() / "QuonMixer" / "user-defaults.json";
}

XdgUserDefaults::XdgUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    auto content = readWholeFile(file_);
    if (!content) {
        // A file that exists but cannot be read is kept aside like a damaged one, not overwritten.
        damaged_ = content.error() != std::errc::no_such_file_or_directory;
        return;
    }
    // With exceptions off, text that does not parse yields a discarded value; like any other
    // non-object, it marks the file as damaged.
    auto parsed = nlohmann::json::parse(content.value(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
        values_ = std::move(parsed);
    } else {
        damaged_ = true;
    }
}

std::optional<std::string> XdgUserDefaults::string(std::string_view key) const {
    MutexLock guard(lock_);
    const auto it = values_.find(key);
    if (it == values_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool XdgUserDefaults::set(std::string_view key, std::string_view value) {
    MutexLock guard(lock_);
    values_[std::string(key)] = std::string(value);
    return persistLocked();
}

bool XdgUserDefaults::remove(std::string_view key) {
    MutexLock guard(lock_);
    if (const auto it = values_.find(key); it != values_.end()) {
        values_.erase(it);
    } else if (!damaged_) {
        return true;
    }
    return persistLocked();
}

bool XdgUserDefaults::persistLocked() {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (damaged_) {
        auto aside = file_;
        aside += ".damaged";
        std::filesystem::rename(file_, aside, ec);
        damaged_ = false;
    }
    // dump() throws on invalid UTF-8; replace such bytes instead of losing the whole write.
    const std::string text = values_.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return writeFileAtomically(file_, text).ok();
}

} // namespace quon
