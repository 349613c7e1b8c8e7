#pragma once

#include "kit/system/QuonNotificationCenter.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace quon {

class QuonAppLogger;

// How a suite bus is set up. Everything has a default so that production code passes nothing.
struct QuonSuiteBusOptions {
    // Where the status files live; the command files go into its "Commands" folder. Default:
    // defaultSuiteTelemetryDirectory(). Tests pass a temporary directory.
    std::optional<std::filesystem::path> baseDirectory;
    // The suite-wide notification centre (the session D-Bus one from the platform layer). Default:
    // QuonNotificationCenter::defaultCenter(), which reaches this process only.
    std::shared_ptr<QuonNotificationCenter> notificationCenter;
    // Receives one warning per rejected command file. Not owned; must outlive the bus. Optional.
    QuonAppLogger* logger = nullptr;
};

} // namespace quon
