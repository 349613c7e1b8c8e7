#pragma once

#include "core/model/BilingualText.h"
#include "kit/system/QuonUserDefaults.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quon {

// Where the desktop shows no tray item (GNOME without the AppIndicator extension, for one), the
// mixer is an ordinary window, and once it is closed nothing on screen opens it again. Until the
// user dismisses it, the mixer's footer then carries one line that says how: the global shortcut
// that toggles the mixer, while it works, and `quonmixer --toggle`. The dismissal is kept in the
// user defaults, so it holds for every later run.
//
// Threads: the main loop's (the user defaults themselves are thread-safe).
class ReopenHint {
public:
    static constexpr std::string_view dismissedKey = "com.quonlabs.reopenHintDismissed";

    // `defaults`: where the dismissal is kept; in memory for this run when null.
    explicit ReopenHint(std::shared_ptr<QuonUserDefaults> defaults);

    // Shown only without a tray item, and only until dismissed.
    [[nodiscard]] bool isShown(bool trayAvailable) const;
    [[nodiscard]] bool isDismissed() const;
    // Also when the store cannot write the file: the line then stays away for this run.
    void dismiss();

    // The line. `shortcut`: the global shortcut that toggles the mixer as the platform writes it
    // ("Ctrl+Alt+Super+M"), absent while no global shortcut works (switched off, or the desktop
    // offers none).
    static BilingualText text(const std::optional<std::string>& shortcut);

private:
    std::shared_ptr<QuonUserDefaults> defaults_;
};

} // namespace quon
