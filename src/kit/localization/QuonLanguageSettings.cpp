/*
 * Implements the language settings over injected collaborators. The preference string lives in
 * user defaults, the system's preferred languages supply the fallback, and each change asks the
 * store to preload before posting a notification. A mutex-guarded, process-wide slot holds the
 * shared instance, which is created lazily with in-memory defaults unless one was installed.
 * applyFollowSystem raises a suppression depth so that setCurrent calls inside its body announce a
 * language without overwriting the stored "system" preference.
 */
#include "kit/localization/QuonLanguageSettings.h"

#include "kit/localization/QuonLanguageSelection.h"
#include "kit/localization/QuonStringUtilities.h"
#include "kit/localization/QuonText.h"

namespace quon {

namespace {
// The process-wide instance behind shared()/installShared().
struct SharedSettings {
    Mutex lock;
    std::shared_ptr<QuonLanguageSettings> slot GUARDED_BY(lock);
};

// Constructed on first use, and only once.
SharedSettings& sharedSettings() {
    static SharedSettings shared;
    return shared;
}
} // namespace

QuonLanguageSettings::QuonLanguageSettings(std::shared_ptr<QuonUserDefaults> defaults,
                                           std::shared_ptr<const QuonSystemLanguages> system,
                                           std::shared_ptr<QuonNotificationCenter> notifications,
                                           QuonLocalizationStore& store)
    : defaults_(std::move(defaults)), system_(std::move(system)), notifications_(std::move(notifications)),
      store_(store) {}

std::shared_ptr<QuonLanguageSettings> QuonLanguageSettings::shared() {
    auto& shared = sharedSettings();
    MutexLock guard(shared.lock);
    auto& slot = shared.slot;
    // Lazy creation happens under the lock, so concurrent first callers all receive the same
    // instance.
    if (!slot) {
        slot = std::make_shared<QuonLanguageSettings>(
            std::make_shared<QuonInMemoryUserDefaults>(), std::make_shared<QuonEnvironmentSystemLanguages>(),
            QuonNotificationCenter::defaultCenter(), QuonLocalizationStore::shared());
    }
    // Returns a copy of the pointer, so a caller keeps its instance even if installShared later
    // replaces the slot.
    return slot;
}

// Installing null empties the slot, and the next shared() call creates the default instance again.
void QuonLanguageSettings::installShared(std::shared_ptr<QuonLanguageSettings> settings) {
    auto& shared = sharedSettings();
    MutexLock guard(shared.lock);
    shared.slot = std::move(settings);
}

std::string QuonLanguageSettings::storedPreferenceCode() const {
    const auto stored = defaults_->string(QuonLanguages::defaultsKey);
    // A whitespace-only value counts as missing.
    const std::string_view trimmed = stored ? text::trim(*stored) : std::string_view{};
    return trimmed.empty() ? std::string(QuonLanguages::systemPreferenceCode) : std::string(trimmed);
}

bool QuonLanguageSettings::isFollowingSystem() const {
    return text::equalsIgnoringCaseAscii(storedPreferenceCode(), QuonLanguages::systemPreferenceCode);
}

QuonLanguage QuonLanguageSettings::systemResolved() const {
    return QuonLanguages::resolve(system_->preferredLanguages());
}

QuonLanguage QuonLanguageSettings::current() const {
    const std::string code = storedPreferenceCode();
    // "de-AT" matches German. "xx" is unrecognised and falls to systemResolved. "SYSTEM" skips
    // matching entirely.
    if (!text::equalsIgnoringCaseAscii(code, QuonLanguages::systemPreferenceCode)) {
        if (auto language = QuonLanguages::match(code)) return *language;
    }
    return systemResolved();
}

void QuonLanguageSettings::setCurrent(QuonLanguage language) {
    bool suppressed = false;
    {
        MutexLock guard(suppressionLock_);
        // Only the depth is read under the lock; the defaults write happens after the lock is
        // released.
        suppressed = suppressionDepth_ > 0;
    }
    if (!suppressed) defaults_->set(QuonLanguages::defaultsKey, rawValue(language));
    announce(language);
}

void QuonLanguageSettings::setFollowSystem() {
    // Writes even while suppressed, because suppression applies only to setCurrent.
    defaults_->set(QuonLanguages::defaultsKey, QuonLanguages::systemPreferenceCode);
    announce(systemResolved());
}

void QuonLanguageSettings::applyFollowSystem(const std::function<void()>& body) {
    // The "system" preference is stored before the depth is raised, so it is itself persisted.
    setFollowSystem();
    {
        MutexLock guard(suppressionLock_);
        ++suppressionDepth_;
    }
    // The depth must come down even when the body throws, or every later choice would be lost.
    struct Restore {
        QuonLanguageSettings& settings;
        ~Restore() {
            MutexLock guard(settings.suppressionLock_);
            // Keeps the depth from going below zero.
            if (settings.suppressionDepth_ > 0) --settings.suppressionDepth_;
        }
    } restore{*this};
    if (body) body();
}

void QuonLanguageSettings::announce(QuonLanguage language) {
    // The store is asked for the catalogue before observers are told. A null notification centre
    // skips only the post.
    store_.preloadIfNeeded(language);
    if (notifications_) notifications_->post(QuonLanguages::didChangeNotification, language);
}

QuonLanguageSelection QuonLanguageSelection::current(const QuonLanguageSettings& settings) {
    if (settings.isFollowingSystem()) return system();
    return explicitLanguage(settings.current());
}

QuonLanguageSelection QuonLanguageSelection::current() { return current(*QuonLanguageSettings::shared()); }

QuonLanguage QuonLanguageSelection::resolvedLanguage(const QuonLanguageSettings& settings) const {
    return language_ ? *language_ : settings.systemResolved();
}

QuonLanguage QuonLanguageSelection::resolvedLanguage() const {
    return resolvedLanguage(*QuonLanguageSettings::shared());
}

std::string quonText(std::string_view en, std::string_view tr, std::string_view key,
                     std::optional<QuonLanguage> language) {
    if (!language) {
        // Resolve the current language only when needed: English and Turkish pairs with an
        // explicit language never touch the settings.
        language = QuonLanguageSettings::shared()->current();
    }
    // The store receives the key, the English text and the Turkish text, and resolves them for the
    // chosen language.
    return QuonLocalizationStore::shared().resolve(key, en, tr, *language);
}

} // namespace quon
