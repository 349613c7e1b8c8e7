/*
 * Decides whether the footer's reopen line shows, keeps its dismissal as the text "true" under one
 * key, and builds the line in English and Turkish.
 */
#include "viewmodel/ReopenHint.h"

namespace quon {

// A null store is replaced by one in memory, so a dismissal then lasts only for this run.
ReopenHint::ReopenHint(std::shared_ptr<QuonUserDefaults> defaults)
    : defaults_(defaults ? std::move(defaults) : std::make_shared<QuonInMemoryUserDefaults>()) {}

bool ReopenHint::isShown(bool trayAvailable) const { return !trayAvailable && !isDismissed(); }

bool ReopenHint::isDismissed() const { return defaults_->string(dismissedKey) == "true"; }

void ReopenHint::dismiss() { defaults_->set(dismissedKey, "true"); }

BilingualText ReopenHint::text(const std::optional<std::string>& shortcut) {
    if (!shortcut) return {"Open again: quonmixer --toggle", "Tekrar aç: quonmixer --toggle"};
    return {"Open again: " + *shortcut + " or quonmixer --toggle",
            "Tekrar aç: " + *shortcut + " veya quonmixer --toggle"};
}

} // namespace quon
