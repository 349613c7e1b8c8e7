/*
 * The simulated permission backend keeps settable answers behind one mutex and counts
 * accessibility checks that asked to prompt. QuonPermissionCenter forwards each question to its
 * backend, passing its workspace along when settings are to be opened.
 */
#include "kit/system/QuonPermissionCenter.h"

#include "kit/system/QuonURL.h"

#include <string>

namespace quon {

bool QuonSimulatedPermissionBackend::isAccessibilityGranted(bool prompt) {
    MutexLock guard(lock_);
    // Counted even when access is already granted; prompting never changes the answer.
    if (prompt) ++accessibilityPromptCount_;
    return accessibilityGranted_;
}

bool QuonSimulatedPermissionBackend::isScreenRecordingGranted() {
    MutexLock guard(lock_);
    return screenRecordingGranted_;
}

bool QuonSimulatedPermissionBackend::openSystemSettings(QuonSystemPermissionKind kind, QuonWorkspace& workspace) {
    // Takes no lock because it reads no state. An invalid URL never reaches the workspace.
    const std::string url(settingsURL(kind));
    if (!isValidURL(url)) return false;
    return workspace.openURL(url);
}

void QuonSimulatedPermissionBackend::setAccessibilityGranted(bool granted) {
    MutexLock guard(lock_);
    accessibilityGranted_ = granted;
}

void QuonSimulatedPermissionBackend::setScreenRecordingGranted(bool granted) {
    MutexLock guard(lock_);
    screenRecordingGranted_ = granted;
}

int QuonSimulatedPermissionBackend::accessibilityPromptCount() const {
    MutexLock guard(lock_);
    return accessibilityPromptCount_;
}

QuonPermissionCenter::QuonPermissionCenter(std::shared_ptr<QuonPermissionBackend> backend,
                                           std::shared_ptr<QuonWorkspace> workspace)
    : backend_(std::move(backend)), workspace_(std::move(workspace)) {}

bool QuonPermissionCenter::isAccessibilityGranted(bool prompt) const {
    return backend_->isAccessibilityGranted(prompt);
}

bool QuonPermissionCenter::isScreenRecordingGranted() const { return backend_->isScreenRecordingGranted(); }

bool QuonPermissionCenter::openSystemSettings(QuonSystemPermissionKind kind) const {
    // A null workspace means nothing can be opened; backend_ is dereferenced unchecked, so it must
    // be non-null.
    if (!workspace_) return false;
    return backend_->openSystemSettings(kind, *workspace_);
}

} // namespace quon
