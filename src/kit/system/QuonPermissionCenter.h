#pragma once

#include "kit/system/QuonSystemPermissionKind.h"
#include "kit/system/QuonWorkspace.h"
#include "runtime/QuonMutex.h"

#include <memory>

namespace quon {

// The platform's answers about privacy permissions and how it shows their settings.
// Implementations are callable from any thread.
class QuonPermissionBackend {
public:
    virtual ~QuonPermissionBackend() = default;
    // Whether this application may observe and control other applications' input; `prompt` lets
    // the platform ask the user when it has such a prompt.
    virtual bool isAccessibilityGranted(bool prompt) = 0;
    // Whether screen contents can be captured now without asking (never prompts).
    virtual bool isScreenRecordingGranted() = 0;
    // Opens the place where the user manages the permission. True when the request was handed to
    // the desktop.
    virtual bool openSystemSettings(QuonSystemPermissionKind kind, QuonWorkspace& workspace) = 0;
};

// The permission backend of the simulated world: fixed answers set by the test or demo, and the
// kind's settingsURL opened through the workspace when it is a valid URL.
class QuonSimulatedPermissionBackend final : public QuonPermissionBackend {
public:
    bool isAccessibilityGranted(bool prompt) override;
    bool isScreenRecordingGranted() override;
    bool openSystemSettings(QuonSystemPermissionKind kind, QuonWorkspace& workspace) override;

    void setAccessibilityGranted(bool granted);
    void setScreenRecordingGranted(bool granted);
    // How many accessibility checks asked to prompt.
    [[nodiscard]] int accessibilityPromptCount() const;

private:
    mutable Mutex lock_;
    bool accessibilityGranted_ GUARDED_BY(lock_) = false;
    bool screenRecordingGranted_ GUARDED_BY(lock_) = false;
    int accessibilityPromptCount_ GUARDED_BY(lock_) = 0;
};

// Gathers the permission checks and the way to the settings pages. Stateless apart from its
// collaborators; callable from any thread.
class QuonPermissionCenter {
public:
    QuonPermissionCenter(std::shared_ptr<QuonPermissionBackend> backend, std::shared_ptr<QuonWorkspace> workspace);

    [[nodiscard]] bool isAccessibilityGranted(bool prompt = false) const;
    [[nodiscard]] bool isScreenRecordingGranted() const;
    // The mixer calls this with systemAudio from its "open the audio-capture permission" actions.
    // True when something was opened.
    bool openSystemSettings(QuonSystemPermissionKind kind) const;

private:
    std::shared_ptr<QuonPermissionBackend> backend_;
    std::shared_ptr<QuonWorkspace> workspace_;
};

} // namespace quon
