// The QML views on the simulated world, rendered offscreen and used with the mouse and keyboard
// the way a person would.
#include "MixerAdapter.h"
#include "PopoverWindow.h"
#include "QuonMixerAppDelegate.h"
#include "core/engine/EngineTestSupport.h"
#include "core/engine/ProcessTapMixerEngine.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "support/TempDir.h"
#include "viewmodel/MixerViewModel.h"

#include <QDir>
#include <QDirIterator>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>
#include <gtest/gtest.h>

#include <mutex>

namespace quon {
namespace {

// Every warning Qt or QML prints while a test runs; a view that warns is a broken view.
class WarningCollector {
public:
    WarningCollector() {
        instance_ = this;
        previous_ = qInstallMessageHandler(&WarningCollector::handle);
    }
    ~WarningCollector() {
        qInstallMessageHandler(previous_);
        instance_ = nullptr;
    }
    QStringList take() {
        std::lock_guard lock(mutex_);
        return std::exchange(warnings_, {});
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (instance_ != nullptr && type != QtDebugMsg && type != QtInfoMsg) {
            std::lock_guard lock(instance_->mutex_);
            instance_->warnings_.append(message);
        }
        if (instance_ != nullptr && instance_->previous_ != nullptr) instance_->previous_(type, context, message);
    }
    static inline WarningCollector* instance_ = nullptr;
    QtMessageHandler previous_ = nullptr;
    std::mutex mutex_;
    QStringList warnings_;
};

struct PopoverViewsTest : ::testing::Test {
    std::unique_ptr<QuonMixerAppDelegate> start(QuonLanguage language = QuonLanguage::en) {
        AppOptions options;
        options.backend = AudioBackendChoice::simulated;
        options.worldPath = QUON_APP_TEST_DATA_DIR "/two-apps.json";
        options.settingsDirectory = settings.path();
        options.language = language;
        options.realTimeSimulation = false;
        auto app = QuonMixerAppDelegate::create(options);
        EXPECT_TRUE(app.ok()) << (app ? "" : app.error());
        if (!app) return nullptr;
        auto result = std::move(app).value();
        result->popover().showAt({}, false);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&result->popover()));
        // The first refresh runs in the background; wait for its channels to reach the views.
        EXPECT_TRUE(QTest::qWaitFor([&] { return find(*result, "channelStrip_org.example.Talk") != nullptr; }, 10000));
        return result;
    }

    // Searches the visual item tree: delegates of views and popups are not QObject children.
    static QQuickItem* findIn(QQuickItem* item, const QString& name) {
        if (item == nullptr) return nullptr;
        if (item->objectName() == name) return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = findIn(child, name)) return found;
        return nullptr;
    }
    static QQuickItem* find(QuonMixerAppDelegate& app, const QString& name) {
        return findIn(app.popover().contentItem(), name);
    }
    static void allItems(QQuickItem* item, QList<QQuickItem*>& out) {
        out.append(item);
        for (QQuickItem* child : item->childItems())
            allItems(child, out);
    }
    static void click(QuonMixerAppDelegate& app, QQuickItem* item) {
        ASSERT_NE(item, nullptr);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(&app.popover(), Qt::LeftButton, {}, centre.toPoint());
    }
    static void click(QuonMixerAppDelegate& app, const QString& name) {
        SCOPED_TRACE(name.toStdString());
        click(app, find(app, name));
    }
    // The item of an open menu whose objectName is `name` (menus hold their items in a model).
    // Only once the menu has finished opening (its items are laid out and inside the window).
    static QQuickItem* menuItem(QuonMixerAppDelegate& app, const char* menuName, const QString& name) {
        QObject* menu = app.popover().findChild<QObject*>(QString::fromLatin1(menuName));
        if (menu == nullptr || !menu->property("opened").toBool()) return nullptr;
        const int count = menu->property("count").toInt();
        for (int i = 0; i < count; ++i) {
            QQuickItem* item = nullptr;
            QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
            if (item == nullptr || item->objectName() != name) continue;
            const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
            return app.popover().contentItem()->contains(centre) ? item : nullptr;
        }
        return nullptr;
    }
    static const AudioAppChannel& channel(QuonMixerAppDelegate& app, const std::string& id) {
        for (const auto& c : app.viewModel().channels())
            if (c.id == id) return c;
        throw std::runtime_error("no channel " + id);
    }
    static AudioObjectID speakers(QuonMixerAppDelegate& app) {
        for (const auto& d : app.viewModel().devices())
            if (d.uid == "speakers") return d.id;
        return 0;
    }
    static double playedRMS(QuonMixerAppDelegate& app) {
        app.mixerEngine().waitForListenerQueue();
        return test::renderAndMeasure(*app.simulatedHardware(), speakers(app), 0, 16);
    }

    WarningCollector warnings;
    test::TempDir settings{"quon-app-views"};
};

TEST_F(PopoverViewsTest, EveryViewLoadsAndRendersWithoutWarnings) {
    auto app = start();
    ASSERT_TRUE(app);
    QStringList files;
    QDirIterator it(QStringLiteral(":/QuonMixer"), {QStringLiteral("*.qml")});
    while (it.hasNext())
        files.append(it.next());
    ASSERT_GE(files.size(), 10);
    for (const QString& file : files) {
        QQmlComponent component(&app->qmlEngine(), QUrl(QStringLiteral("qrc") + file));
        EXPECT_EQ(component.status(), QQmlComponent::Ready)
            << file.toStdString() << ": " << component.errorString().toStdString();
    }
    for (int tab : {0, 1, 2, 0}) {
        app->mixer().setSelectedTab(tab);
        QTest::qWait(50);
        EXPECT_FALSE(app->popover().grabWindow().isNull());
    }
    EXPECT_TRUE(find(*app, QStringLiteral("simulatedMarker"))->isVisible());
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

TEST_F(PopoverViewsTest, ClickingThroughThePopoverChangesWhatTheDevicePlays) {
    auto app = start();
    ASSERT_TRUE(app);
    MixerViewModel& vm = app->viewModel();
    const double bothAtUnity = playedRMS(*app);
    ASSERT_GT(bothAtUnity, 0.05);

    // Drag Music's volume slider from its right end to a third.
    QQuickItem* slider = find(*app, QStringLiteral("volumeSlider_org.example.Music"));
    ASSERT_NE(slider, nullptr);
    const QPointF from = slider->mapToScene(QPointF(slider->width() - 4, slider->height() / 2));
    const QPointF to = slider->mapToScene(QPointF(slider->width() / 3, slider->height() / 2));
    QTest::mousePress(&app->popover(), Qt::LeftButton, {}, from.toPoint());
    for (int step = 1; step <= 8; ++step)
        QTest::mouseMove(&app->popover(), (from + (to - from) * step / 8.0).toPoint());
    QTest::mouseRelease(&app->popover(), Qt::LeftButton, {}, to.toPoint());
    ASSERT_TRUE(QTest::qWaitFor([&] { return channel(*app, "org.example.Music").isTapActive; }, 10000));
    const double musicVolume = channel(*app, "org.example.Music").volume;
    EXPECT_GT(musicVolume, 0.2);
    EXPECT_LT(musicVolume, 0.5);
    const double quieter = playedRMS(*app);
    EXPECT_LT(quieter, bothAtUnity * 0.95);

    // The strip now shows its reset button too, and every control still fits in the popover.
    app->popover().grabWindow().save(QStringLiteral(QUON_SCREENSHOT_DIR "/mixer-edited-en.png"));
    QQuickItem* mute = find(*app, QStringLiteral("muteButton_org.example.Music"));
    ASSERT_NE(mute, nullptr);
    EXPECT_LE(mute->mapToScene(QPointF(mute->width(), 0)).x(), 356 - 12);

    // Mute Music: only Talk is left.
    click(*app, QStringLiteral("muteButton_org.example.Music"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return channel(*app, "org.example.Music").isMuted; }, 5000));
    QTest::qWait(100);
    const double talkOnly = playedRMS(*app);
    EXPECT_LT(talkOnly, quieter * 0.95);
    EXPECT_NEAR(test::toDB(talkOnly), test::toDB(0.2 / std::sqrt(2.0)), 1.5) << "Talk's tone alone";

    // Save the scene through the scene menu and the save bar (spaces around the name go).
    click(*app, QStringLiteral("sceneMenuButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return menuItem(*app, "sceneMenu", QStringLiteral("saveSceneItem")); }));
    QTest::qWait(100);
    click(*app, menuItem(*app, "sceneMenu", QStringLiteral("saveSceneItem")));
    QQuickItem* field = find(*app, QStringLiteral("sceneNameField"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->isVisible() && field->hasActiveFocus(); }));
    for (QChar character : QStringLiteral("  Quiet music "))
        QTest::keyClick(&app->popover(), character.toLatin1());
    click(*app, QStringLiteral("sceneSaveConfirm"));
    ASSERT_EQ(vm.settings().scenes.size(), 1u);
    EXPECT_EQ(vm.settings().scenes.front().name, "Quiet music");

    // Unmute, then recall the scene: Music is muted again.
    click(*app, QStringLiteral("muteButton_org.example.Music"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !channel(*app, "org.example.Music").isMuted; }, 5000));
    click(*app, QStringLiteral("sceneMenuButton"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return menuItem(*app, "sceneMenu", QStringLiteral("recallScene_Quiet music")); }));
    QTest::qWait(100); // let the menu finish laying out its items
    click(*app, menuItem(*app, "sceneMenu", QStringLiteral("recallScene_Quiet music")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return channel(*app, "org.example.Music").isMuted; }, 5000));

    // Pick a preset on the equaliser tab: the master equaliser starts on the device.
    click(*app, QStringLiteral("tabPill1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(*app, QStringLiteral("presetPill_bassBoost"))->isVisible(); }));
    click(*app, QStringLiteral("presetPill_bassBoost"));
    EXPECT_EQ(vm.settings().activePreset, EQPreset::bassBoost);
    EXPECT_TRUE(QTest::qWaitFor([&] { return vm.isMasterEQActive(); }, 10000));
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

TEST_F(PopoverViewsTest, TurkishTextsAndScreenshotsOfEveryTab) {
    QDir().mkpath(QStringLiteral(QUON_SCREENSHOT_DIR));
    for (QuonLanguage language : {QuonLanguage::en, QuonLanguage::tr}) {
        auto app = start(language);
        ASSERT_TRUE(app);
        const QString code = language == QuonLanguage::tr ? QStringLiteral("tr") : QStringLiteral("en");
        const char* names[] = {"mixer", "equalizer", "settings"};
        for (int tab = 0; tab < 3; ++tab) {
            app->mixer().setSelectedTab(tab);
            QTest::qWait(120);
            const QImage image = app->popover().grabWindow();
            ASSERT_EQ(image.size(), QSize(356, 496));
            image.save(QStringLiteral(QUON_SCREENSHOT_DIR "/%1-%2.png").arg(QLatin1String(names[tab]), code));
        }
        bool turkishShown = false;
        QList<QQuickItem*> items;
        allItems(app->popover().contentItem(), items);
        for (auto* text : items)
            if (text->property("text").toString() == QStringLiteral("Mikser")) turkishShown = true;
        EXPECT_EQ(turkishShown, language == QuonLanguage::tr);
        app.reset();
    }
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

} // namespace
} // namespace quon
