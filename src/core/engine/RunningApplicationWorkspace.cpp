/*
 * Picks a channel's icon by trying sources in a fixed order: the running application with its
 * bundle id, then each of its pids in turn, then the installed application, and finally the
 * channel's declared icon name through ApplicationIcon::fromValue. The first source that gives an
 * icon wins.
 */
#include "core/engine/RunningApplicationWorkspace.h"

#include "core/model/MixerModels.h"

namespace quon {

std::optional<ApplicationIcon> RunningApplicationWorkspace::iconOfChannel(const AudioAppChannel& channel) const {
    std::optional<ApplicationIcon> icon;
    if (!channel.bundleID.empty()) icon = iconOfRunningApplication(channel.bundleID);
    for (std::size_t i = 0; !icon && i < channel.pids.size(); ++i)
        icon = iconOfProcess(channel.pids[i]);
    if (!icon && !channel.bundleID.empty()) icon = iconOfInstalledApplication(channel.bundleID);
    if (!icon) icon = ApplicationIcon::fromValue(channel.iconName);
    return icon;
}

} // namespace quon
