#pragma once

#include "app/shell/StatusItem.h"

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <memory>

namespace quon {

// Qt's own tray icon, for desktops with a tray but no StatusNotifierItem host (an XEmbed tray).
// It reports clicks and middle clicks but no wheel: scrolling does nothing there. Needs a
// QApplication. Main thread only.
class SystemTrayStatusItem : public QObject, public StatusItem {
    Q_OBJECT
public:
    explicit SystemTrayStatusItem(QObject* parent = nullptr);
    ~SystemTrayStatusItem() override;

    void setEvents(StatusItemEvents events) override;
    void render(const StatusItemAppearance& appearance) override;
    void menuChanged() override;
    void remove() override;
    [[nodiscard]] std::string kind() const override { return "QSystemTrayIcon"; }

private:
    void rebuildMenu();

    QSystemTrayIcon icon_;
    QMenu menu_;
    StatusItemEvents events_;
    bool active_ = false;
    bool renderedOnce_ = false;
};

} // namespace quon
