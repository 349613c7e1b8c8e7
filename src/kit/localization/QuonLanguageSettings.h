#pragma once

#include "kit/localization/QuonLanguage.h"
#include "kit/localization/QuonLocalizationStore.h"
#include "kit/localization/QuonSystemLanguages.h"
#include "kit/system/QuonNotificationCenter.h"
#include "kit/system/QuonUserDefaults.h"
#include "runtime/QuonMutex.h"

#include <functional>
#include <memory>
#include <string>

namespace quon {

// How the interface language is chosen, stored and announced.
//
// The preference is stored in the user defaults under QuonLanguages::defaultsKey: a raw value
// ("de", "pt-BR") for an explicit choice, or "system" to follow the system's preferred languages.
// A missing, empty or unrecognised preference follows the system; the system languages fall back
// to English. Every change is announced on the notification centre as
// QuonLanguages::didChangeNotification with the new QuonLanguage as the object, on the thread that
// made the change.
//
// Thread safety: all members may be called from any thread. The collaborators are thread-safe; the
// only own state is the persistence-suppression depth, guarded by `suppressionLock_`.
class QuonLanguageSettings {
public:
    QuonLanguageSettings(std::shared_ptr<QuonUserDefaults> defaults, std::shared_ptr<const QuonSystemLanguages> system,
                         std::shared_ptr<QuonNotificationCenter> notifications, QuonLocalizationStore& store);

    // The process-wide settings behind quonText without an explicit language. Until the
    // application installs its own, they use in-memory defaults, the environment's languages, the
    // default notification centre and the shared store.
    static std::shared_ptr<QuonLanguageSettings> shared();
    static void installShared(std::shared_ptr<QuonLanguageSettings> settings);

    // The interface language to use now: the stored explicit choice when it names a language,
    // else the system-resolved language.
    [[nodiscard]] QuonLanguage current() const;
    // The first of the system's preferred languages that QuonLanguages::match recognises; English
    // when none does.
    [[nodiscard]] QuonLanguage systemResolved() const;
    // The stored preference, trimmed; "system" when missing or empty.
    [[nodiscard]] std::string storedPreferenceCode() const;
    // True when the stored preference is "system" (any letter case).
    [[nodiscard]] bool isFollowingSystem() const;

    // Stores the choice (unless suppressed by applyFollowSystem), preloads its catalogue and
    // announces it.
    void setCurrent(QuonLanguage language);
    // Stores "system", preloads the system-resolved language and announces it.
    void setFollowSystem();
    // setFollowSystem(), then runs `body` during which setCurrent applies and announces languages
    // without storing them.
    void applyFollowSystem(const std::function<void()>& body);

    [[nodiscard]] QuonLocalizationStore& store() const { return store_; }
    [[nodiscard]] const std::shared_ptr<QuonNotificationCenter>& notifications() const { return notifications_; }

private:
    void announce(QuonLanguage language);

    const std::shared_ptr<QuonUserDefaults> defaults_;
    const std::shared_ptr<const QuonSystemLanguages> system_;
    const std::shared_ptr<QuonNotificationCenter> notifications_;
    QuonLocalizationStore& store_;

    mutable Mutex suppressionLock_;
    int suppressionDepth_ GUARDED_BY(suppressionLock_) = 0; // never below 0
};

} // namespace quon
