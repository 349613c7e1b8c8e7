#pragma once

#include "kit/system/QuonWorkspace.h"

#include <mutex>
#include <string>
#include <vector>

namespace quon::test {

// A workspace that remembers every request ("url:<url>", "directory:<path>", "reveal:<path>") and
// answers with `result` (true unless a test wants the desktop to refuse).
class RecordingWorkspace final : public QuonWorkspace {
public:
    bool openURL(const std::string& url) override { return record("url:" + url); }
    bool openDirectory(const std::filesystem::path& directory) override {
        return record("directory:" + directory.string());
    }
    bool revealFile(const std::filesystem::path& file) override { return record("reveal:" + file.string()); }

    std::vector<std::string> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }
    void setResult(bool result) {
        std::lock_guard guard(lock_);
        result_ = result;
    }

private:
    bool record(std::string request) {
        std::lock_guard guard(lock_);
        requests_.push_back(std::move(request));
        return result_;
    }

    mutable std::mutex lock_; // guards requests_ and result_
    std::vector<std::string> requests_;
    bool result_ = true;
};

} // namespace quon::test
