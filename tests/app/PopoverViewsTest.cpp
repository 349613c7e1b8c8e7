// The QML views on the simulated world, rendered offscreen and used with the mouse and keyboard
// the way a person would.
#include "MixerAdapter.h"
#include "OnScreenConfirmationWindow.h"
#include "PopoverWindow.h"
#include "QuonMixerAppDelegate.h"
#include "core/engine/EngineTestSupport.h"
#include "core/engine/ProcessTapMixerEngine.h"
#include "platform/linux/XdgUserDefaults.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "support/BridgeTestClient.h"
#include "support/RecordingWorkspace.h"
#include "support/TempDir.h"
#include "viewmodel/MixerViewModel.h"

#include <nlohmann/json.hpp>

#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRawFont>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>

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
    std::unique_ptr<QuonMixerAppDelegate> start(QuonLanguage language = QuonLanguage::en,
                                                const char* world = QUON_APP_TEST_DATA_DIR "/two-apps.json",
                                                const char* firstChannel = "org.example.Talk") {
        AppOptions options;
        options.backend = AudioBackendChoice::simulated;
        options.worldPath = world;
        options.settingsDirectory = settings.path();
        options.language = language;
        options.realTimeSimulation = false;
        options.tabBridgePort = 0;
        options.workspace = workspace;
        options.suiteDirectory = settings.path() / "suite";
        options.suiteNotificationsOnSessionBus = false;
        options.controlOnSessionBus = false;
        options.selectAudioHardware = selectAudioHardware;
        options.userDefaults = userDefaults;
        auto app = QuonMixerAppDelegate::create(options);
        EXPECT_TRUE(app.ok()) << (app ? "" : app.error());
        if (!app) return nullptr;
        auto result = std::move(app).value();
        result->popover().showAt({}, false);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&result->popover()));
        // The first refresh runs in the background; wait for its channels to reach the views.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return find(*result, QStringLiteral("channelStrip_") + QLatin1String(firstChannel)) != nullptr; },
            10000));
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
    // Scrolls every scrolling view that holds `item` so that the item is inside it, the way a
    // person scrolls before clicking.
    static void scrollIntoView(QQuickItem* item) {
        for (QQuickItem* view = item->parentItem(); view != nullptr; view = view->parentItem()) {
            if (!view->inherits("QQuickFlickable")) continue;
            const double top = item->mapToItem(view, QPointF(0, 0)).y();
            if (top >= 0 && top + item->height() <= view->height()) continue;
            const double contentY = view->property("contentY").toDouble() + top - (view->height() - item->height()) / 2;
            const double most = std::max(0.0, view->property("contentHeight").toDouble() - view->height());
            view->setProperty("contentY", std::clamp(contentY, 0.0, most));
            QTest::qWait(20);
        }
    }
    static void click(QuonMixerAppDelegate& app, QQuickItem* item) {
        ASSERT_NE(item, nullptr);
        scrollIntoView(item);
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

    // Drags a slider from its right end to `fraction` of its width, the way a hand does.
    static void drag(QuonMixerAppDelegate& app, QQuickItem* slider, double fraction) {
        ASSERT_NE(slider, nullptr);
        const QPointF from = slider->mapToScene(QPointF(slider->width() - 4, slider->height() / 2));
        const QPointF to = slider->mapToScene(QPointF(slider->width() * fraction, slider->height() / 2));
        QTest::mousePress(&app.popover(), Qt::LeftButton, {}, from.toPoint());
        for (int step = 1; step <= 8; ++step)
            QTest::mouseMove(&app.popover(), (from + (to - from) * step / 8.0).toPoint());
        QTest::mouseRelease(&app.popover(), Qt::LeftButton, {}, to.toPoint());
    }
    // The text a text item draws. A label that handles mnemonics takes the text it is given as its
    // `text` and draws it without the mark, so the drawn one is read as a plain Text's.
    static std::optional<QString> drawnText(QQuickItem* item) {
        for (const QMetaObject* meta = item->metaObject(); meta != nullptr; meta = meta->superClass())
            if (qstrcmp(meta->className(), "QQuickText") == 0)
                return meta->property(meta->indexOfProperty("text")).read(item).toString();
        return std::nullopt;
    }
    // The texts under `root` that are drawn cut short although no tooltip holds their whole text.
    static QStringList textsCutWithoutTooltip(QQuickItem* root) {
        QList<QQuickItem*> items;
        allItems(root, items);
        QStringList cut;
        for (QQuickItem* item : items) {
            const auto text = drawnText(item);
            if (!text || !item->isVisible() || !item->property("truncated").toBool()) continue;
            if (item->property("wholeTextTip").toString() != *text) cut << *text;
        }
        return cut;
    }
    // The tooltip that shows once the pointer rests on `item` ("" when none shows); the pointer
    // leaves it again afterwards. Every attached tooltip of an engine is one shared instance.
    static QString tooltipOver(QuonMixerAppDelegate& app, QQuickItem* item) {
        if (item == nullptr) return QStringLiteral("<no item>");
        scrollIntoView(item);
        QTest::mouseMove(&app.popover(), item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        const auto shown = [&]() -> QObject* {
            auto* tip = app.qmlEngine().property("_q_QQuickToolTip").value<QObject*>();
            return tip != nullptr && tip->property("visible").toBool() ? tip : nullptr;
        };
        const QString text = QTest::qWaitFor([&] { return shown() != nullptr; }, 3000)
                                 ? shown()->property("text").toString()
                                 : QString();
        QTest::mouseMove(&app.popover(), QPoint(2, app.popover().height() - 2));
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown() == nullptr; }, 3000)) << "the tooltip stays";
        return text;
    }
    // Opens a popup (a menu, a picker's list), runs `look` once it is open, and closes it again.
    static void whileOpen(QObject* popup, const std::function<void()>& look) {
        QMetaObject::invokeMethod(popup, "open");
        EXPECT_TRUE(QTest::qWaitFor([&] { return popup->property("opened").toBool(); }));
        QTest::qWait(50);
        look();
        QMetaObject::invokeMethod(popup, "close");
        EXPECT_TRUE(QTest::qWaitFor([&] { return !popup->property("visible").toBool(); }));
    }
    // A copy of a test world with some of its names replaced, as a path for start().
    QByteArray worldWith(const char* world, const std::vector<std::pair<QByteArray, QByteArray>>& replacements) {
        QFile original(QString::fromUtf8(world));
        EXPECT_TRUE(original.open(QIODevice::ReadOnly));
        QByteArray content = original.readAll();
        for (const auto& [from, to] : replacements)
            content.replace(from, to);
        const auto path = settings.path() / ("world-" + std::to_string(++worldCopies) + ".json");
        QFile copy(QString::fromStdString(path.string()));
        EXPECT_TRUE(copy.open(QIODevice::WriteOnly));
        copy.write(content);
        return QByteArray::fromStdString(path.string());
    }
    int worldCopies = 0;

    static bool anyTextIs(QuonMixerAppDelegate& app, const QString& text) {
        QList<QQuickItem*> items;
        allItems(app.popover().contentItem(), items);
        return std::any_of(items.begin(), items.end(), [&](QQuickItem* item) {
            return item->isVisible() && item->property("text").toString() == text;
        });
    }

    std::function<Result<AudioHardwareSelection, std::string>(AudioBackendChoice)> selectAudioHardware;
    std::shared_ptr<QuonUserDefaults> userDefaults;
    WarningCollector warnings;
    test::TempDir settings{"quon-app-views"};
    std::shared_ptr<test::RecordingWorkspace> workspace = std::make_shared<test::RecordingWorkspace>();
};

// A sound server found at start but refused (too old, say) leaves the mixer on the simulated world:
// the mixer tab says why, in the interface language, instead of silently showing demo strips.
TEST_F(PopoverViewsTest, ARefusedSoundServerIsExplainedInTheMixerTab) {
    const BilingualText notice{
        "Per-app audio mixing needs PipeWire 0.3.48 or PulseAudio 15 or later.",
        "Uygulama başına ses karıştırma PipeWire 0.3.48 veya PulseAudio 15 ya da üstünü gerektirir."};
    selectAudioHardware = [&](AudioBackendChoice) -> Result<AudioHardwareSelection, std::string> {
        AudioHardwareSelection selection;
        auto hardware = std::make_unique<SimulatedAudioHardware>();
        selection.simulated = hardware.get();
        selection.hardware = std::move(hardware);
        selection.description = "simulated sound system";
        selection.notice = notice;
        return selection;
    };
    for (QuonLanguage language : {QuonLanguage::en, QuonLanguage::tr}) {
        auto app = start(language);
        ASSERT_TRUE(app);
        QQuickItem* card = find(*app, QStringLiteral("audioNoticeCard"));
        ASSERT_NE(card, nullptr);
        EXPECT_TRUE(card->isVisible());
        EXPECT_EQ(find(*app, QStringLiteral("audioNoticeText"))->property("text").toString().toStdString(),
                  language == QuonLanguage::tr ? notice.tr : notice.en);
        app->popover().grabWindow().save(
            QStringLiteral(QUON_SCREENSHOT_DIR "/mixer-refused-server-%1.png")
                .arg(language == QuonLanguage::tr ? QStringLiteral("tr") : QStringLiteral("en")));
    }
}

// Without a tray item the footer says, in one line, how to open the mixer again once closed; the
// dismissed line stays away, also after a restart.
TEST_F(PopoverViewsTest, TheReopenHintSitsInTheFooterUntilDismissed) {
    userDefaults = std::make_shared<XdgUserDefaults>(settings / "user-defaults.json");
    const std::pair<QuonLanguage, QString> lines[] = {
        {QuonLanguage::en, QStringLiteral("Open again: Ctrl+Alt+Super+M or quonmixer --toggle")},
        {QuonLanguage::tr, QStringLiteral("Tekrar aç: Ctrl+Alt+Super+M veya quonmixer --toggle")},
    };
    for (const auto& [language, line] : lines) {
        auto app = start(language);
        ASSERT_TRUE(app);
        QQuickItem* hint = find(*app, QStringLiteral("reopenHint"));
        ASSERT_NE(hint, nullptr);
        EXPECT_FALSE(hint->isVisible()); // the tray item is there
        app->mixer().setPopoverShortcutText(QStringLiteral("Ctrl+Alt+Super+M"));
        app->mixer().setTrayAvailable(false);
        QTest::qWait(50);
        EXPECT_TRUE(hint->isVisible());
        QQuickItem* text = find(*app, QStringLiteral("reopenHintText"));
        EXPECT_EQ(text->property("text").toString(), line);
        // One line with the reference font; a wider desktop font may wrap it, never cut it.
        EXPECT_EQ(text->property("lineCount").toInt(), 1)
            << line.toStdString() << ": " << text->implicitWidth() << " px in " << text->width();
        EXPECT_LT(text->implicitWidth(), text->width() * 0.95) << "little room left for wider fonts";
        QDir().mkpath(QStringLiteral(QUON_SCREENSHOT_DIR));
        app->popover().grabWindow().save(
            QStringLiteral(QUON_SCREENSHOT_DIR "/mixer-reopen-hint-%1.png")
                .arg(language == QuonLanguage::tr ? QStringLiteral("tr") : QStringLiteral("en")));
    }
    {
        auto app = start();
        app->mixer().setTrayAvailable(false);
        QTest::qWait(50);
        click(*app, find(*app, QStringLiteral("reopenHintDismiss")));
        QTest::qWait(50);
        EXPECT_FALSE(find(*app, QStringLiteral("reopenHint"))->isVisible());
    }
    userDefaults = std::make_shared<XdgUserDefaults>(settings / "user-defaults.json"); // read anew
    auto app = start();
    app->mixer().setTrayAvailable(false);
    QTest::qWait(50);
    EXPECT_FALSE(find(*app, QStringLiteral("reopenHint"))->isVisible());
    EXPECT_TRUE(warnings.take().isEmpty());
}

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
    EXPECT_FALSE(find(*app, QStringLiteral("audioNoticeCard"))->isVisible()); // nothing was refused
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

TEST_F(PopoverViewsTest, PanicMuteAndSafeBoostChangeWhatTheDevicePlays) {
    auto app = start();
    ASSERT_TRUE(app);
    MixerViewModel& vm = app->viewModel();
    const double atUnity = playedRMS(*app);
    ASSERT_GT(atUnity, 0.05);

    // Panic: everything audible goes quiet; the second click brings it back.
    click(*app, QStringLiteral("panicButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return channel(*app, "org.example.Music").isMuted; }, 5000));
    EXPECT_TRUE(channel(*app, "org.example.Talk").isMuted);
    // The suite's other applications hear about it through the injected bus.
    EXPECT_TRUE(std::filesystem::exists(settings.path() / "suite" / "quonmixer-live.json"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return playedRMS(*app) < atUnity * 0.05; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return find(*app, "panicButton")->property("symbol") == "speaker.slash.fill"; }));
    click(*app, QStringLiteral("panicButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !channel(*app, "org.example.Talk").isMuted; }, 5000));
    EXPECT_FALSE(channel(*app, "org.example.Music").isMuted);

    // Without Safe Boost the slider's end is unity; with it, the same drag reaches 150 %.
    QQuickItem* slider = find(*app, QStringLiteral("volumeSlider_org.example.Music"));
    drag(*app, slider, 1.0);
    EXPECT_LE(channel(*app, "org.example.Music").volume, 1.0);
    click(*app, QStringLiteral("safeBoostSwitch"));
    ASSERT_TRUE(vm.settings().safeBoostEnabled);
    ASSERT_TRUE(QTest::qWaitFor([&] { return slider->property("to").toDouble() > 1.4; }));
    QTest::mouseClick(&app->popover(), Qt::LeftButton, {},
                      slider->mapToScene(QPointF(slider->width() - 2, slider->height() / 2)).toPoint());
    ASSERT_TRUE(QTest::qWaitFor([&] { return channel(*app, "org.example.Music").isTapActive; }, 10000));
    EXPECT_GT(channel(*app, "org.example.Music").volume, 1.4);
    const double boosted = playedRMS(*app);
    EXPECT_GT(boosted, atUnity * 1.1);

    // Switching it off takes every volume back to the standard limit.
    click(*app, QStringLiteral("safeBoostSwitch"));
    EXPECT_FALSE(vm.settings().safeBoostEnabled);
    EXPECT_LE(channel(*app, "org.example.Music").volume, 1.0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return playedRMS(*app) < boosted * 0.95; }, 5000));
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

// A hand presses a knob and drags it: the value follows the pointer for the whole drag, whether
// the pointer moves in small steps or jumps, on every kind of slider in the popover.
TEST_F(PopoverViewsTest, EverySliderFollowsTheWholeDrag) {
    auto app = start();
    ASSERT_TRUE(app);
    app->viewModel().setEQEnabled(true);
    app->viewModel().toggleBalanceExpanded("org.example.Music");
    struct Case {
        int tab;
        const char* slider;
    };
    const Case sliders[] = {
        {0, "masterSlider"},
        {0, "volumeSlider_org.example.Music"},
        {0, "balanceSlider_org.example.Music"},
        {1, "bandSlider_0"},
        {1, "bandSlider_9"},
        {2, "micGainSlider"},
    };
    struct Motion {
        double distance; // px along the slider
        double step;     // px per mouse move
    };
    const Motion motions[] = {{50, 2}, {100, 2}, {55, 27.5}, {100, 50}};
    for (const auto& c : sliders) {
        app->mixer().setSelectedTab(c.tab);
        QTest::qWait(50);
        for (const auto& motion : motions) {
            const QString name = QString::fromLatin1(c.slider);
            SCOPED_TRACE(std::string(c.slider) + " by " + std::to_string(motion.distance) + " px in steps of " +
                         std::to_string(motion.step));
            QQuickItem* slider = find(*app, name);
            ASSERT_NE(slider, nullptr);
            ASSERT_TRUE(slider->isEnabled());
            scrollIntoView(slider);
            auto* handle = slider->property("handle").value<QQuickItem*>();
            ASSERT_NE(handle, nullptr);
            const bool vertical = slider->property("orientation").toInt() == Qt::Vertical;
            const double from = slider->property("from").toDouble();
            const double to = slider->property("to").toDouble();
            const double startValue = slider->property("value").toDouble();
            // The pointer moves towards the longer side; the value moves by the share of the
            // groove the pointer covered (the groove is the slider less one handle).
            const double extent = vertical ? slider->property("availableHeight").toDouble() - handle->height()
                                           : slider->property("availableWidth").toDouble() - handle->width();
            const double position = slider->property("position").toDouble();
            const double towardsMore = position < 0.5 ? 1.0 : -1.0;
            const double expected =
                std::clamp(startValue + towardsMore * motion.distance / extent * (to - from), from, to);
            const QPointF press = handle->mapToScene(QPointF(handle->width() / 2, handle->height() / 2));
            const QPointF direction = vertical ? QPointF(0, -towardsMore) : QPointF(towardsMore, 0);
            QTest::mousePress(&app->popover(), Qt::LeftButton, {}, press.toPoint());
            for (double moved = motion.step; moved <= motion.distance + 0.01; moved += motion.step)
                QTest::mouseMove(&app->popover(), (press + direction * moved).toPoint());
            const QPointF release = press + direction * motion.distance;
            QTest::mouseRelease(&app->popover(), Qt::LeftButton, {}, release.toPoint());
            QTest::qWait(20);
            // The slider on screen now, which shows what the view model holds.
            QQuickItem* after = find(*app, name);
            ASSERT_NE(after, nullptr);
            EXPECT_NEAR(after->property("value").toDouble(), expected, (to - from) * 0.03)
                << "from " << startValue << " over a groove of " << extent << " px";
        }
    }
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

// The pickers show what was chosen before the restart, also when the devices they list arrive
// after the view is built. Neither choice here is the first entry of its list.
TEST_F(PopoverViewsTest, EveryPickerShowsTheSavedChoiceAfterARestart) {
    const char* world = QUON_APP_TEST_DATA_DIR "/two-mics.json";
    start(QuonLanguage::en, world)->viewModel().setPreferredMicUID("headset");
    bool saved = false;
    for (QDirIterator it(QString::fromStdString(settings.path().string()), QDirIterator::Subdirectories);
         it.hasNext();) {
        QFile file(it.next());
        saved = saved || (file.open(QIODevice::ReadOnly) && file.readAll().contains("\"preferredHighQualityMicUID\""));
    }
    ASSERT_TRUE(saved) << "no settings file holds the fallback mic";

    auto app = start(QuonLanguage::en, world);
    ASSERT_TRUE(app);
    click(*app, QStringLiteral("tabPill2"));
    const std::pair<const char*, QString> pickers[] = {
        {"fallbackMicPicker", QStringLiteral("USB Headset")},
        {"alertDevicePicker", QStringLiteral("USB Headset")},
        {"inputDevicePicker", QStringLiteral("Desk Mic")},
    };
    for (const auto& picked : pickers) {
        // Named copies: clang 14 does not let a lambda capture a structured binding.
        const char* name = picked.first;
        const QString shown = picked.second;
        SCOPED_TRACE(name);
        QQuickItem* picker = find(*app, QString::fromLatin1(name));
        ASSERT_NE(picker, nullptr);
        EXPECT_TRUE(QTest::qWaitFor([&] { return picker->property("displayText").toString() == shown; }, 2000))
            << "shows " << picker->property("displayText").toString().toStdString();
    }
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

// Deleting the last scene from its list closes the menus at once: nothing of them stays on screen,
// neither the emptied list nor the scene menu it came from.
TEST_F(PopoverViewsTest, DeletingTheLastSceneLeavesNoMenuBehind) {
    auto app = start();
    ASSERT_TRUE(app);
    app->viewModel().saveScene("Evening");
    click(*app, QStringLiteral("sceneMenuButton"));
    QObject* sceneMenu = app->popover().findChild<QObject*>(QStringLiteral("sceneMenu"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sceneMenu->property("opened").toBool(); }));
    QTest::qWait(100);
    click(*app, menuItem(*app, "sceneMenu", QStringLiteral("deleteSceneItem")));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return menuItem(*app, "deleteSceneMenu", QStringLiteral("deleteScene_Evening")); }));
    QTest::qWait(100);
    click(*app, menuItem(*app, "deleteSceneMenu", QStringLiteral("deleteScene_Evening")));
    ASSERT_TRUE(app->viewModel().settings().scenes.empty());
    // Popups live in the window's overlay; once closed, none of their items is visible there.
    QQuickItem* overlay = nullptr;
    for (QQuickItem* child : app->popover().contentItem()->childItems())
        if (child->inherits("QQuickOverlay")) overlay = child;
    ASSERT_NE(overlay, nullptr);
    const auto strayItems = [&] {
        QStringList visible;
        for (QQuickItem* child : overlay->childItems())
            if (child->isVisible()) visible << QString::fromLatin1(child->metaObject()->className());
        return visible;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return strayItems().isEmpty(); }, 1000))
        << strayItems().join(QLatin1Char(' ')).toStdString();
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

// An '&' in a name (a device, a scene, a preset) is a character in every menu that lists it, not
// the mark of a keyboard mnemonic.
TEST_F(PopoverViewsTest, EveryMenuShowsNamesWithAnAmpersandUnchanged) {
    QFile original(QStringLiteral(QUON_APP_TEST_DATA_DIR "/two-apps.json"));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QString worldPath = QString::fromStdString((settings.path() / "ampersand-world.json").string());
    QFile world(worldPath);
    ASSERT_TRUE(world.open(QIODevice::WriteOnly));
    world.write(original.readAll().replace("USB Headset", "Bass & Treble Headset"));
    world.close();
    const QByteArray path = worldPath.toUtf8();
    auto app = start(QuonLanguage::en, path.constData());
    ASSERT_TRUE(app);
    app->viewModel().saveScene("Work & Play");
    app->viewModel().saveCustomEQPreset("Me & You");
    QTest::qWait(50);

    // What a menu's entries show: the texts drawn inside them, not the text they were given.
    const auto shownTexts = [](QObject* menu) {
        QStringList texts;
        const int count = menu->property("count").toInt();
        for (int i = 0; i < count; ++i) {
            QQuickItem* entry = nullptr;
            QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
            QList<QQuickItem*> items;
            if (entry != nullptr) allItems(entry, items);
            for (QQuickItem* item : items)
                if (auto text = drawnText(item)) texts << *text;
        }
        return texts;
    };
    QQuickItem* strip = find(*app, QStringLiteral("channelStrip_org.example.Music"));
    ASSERT_NE(strip, nullptr);
    const struct {
        QObject* menu;
        const char* label;
        QString name;
    } menus[] = {
        {strip->findChild<QObject*>(QStringLiteral("eqMenu")), "per-app EQ", QStringLiteral("Podcast & Calls")},
        {strip->findChild<QObject*>(QStringLiteral("eqMenu")), "per-app EQ", QStringLiteral("Me & You")},
        {strip->findChild<QObject*>(QStringLiteral("routeMenu")), "route", QStringLiteral("Bass & Treble Headset")},
        {app->popover().findChild<QObject*>(QStringLiteral("outputMenu")), "output",
         QStringLiteral("Bass & Treble Headset")},
        {app->popover().findChild<QObject*>(QStringLiteral("sceneMenu")), "scenes", QStringLiteral("Work & Play")},
        {app->popover().findChild<QObject*>(QStringLiteral("deleteSceneMenu")), "delete scene",
         QStringLiteral("Work & Play")},
    };
    for (const auto& m : menus) {
        SCOPED_TRACE(m.label);
        ASSERT_NE(m.menu, nullptr);
        const QStringList texts = shownTexts(m.menu);
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.contains(m.name); }))
            << texts.join(QStringLiteral(" | ")).toStdString();
    }

    // The device pickers' lists too.
    click(*app, QStringLiteral("tabPill2"));
    QQuickItem* picker = find(*app, QStringLiteral("fallbackMicPicker"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->isVisible(); }));
    click(*app, picker);
    auto* popup = picker->property("popup").value<QObject*>();
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->property("opened").toBool(); }));
    QList<QQuickItem*> items;
    allItems(popup->property("contentItem").value<QQuickItem*>(), items);
    EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](QQuickItem* item) {
        return drawnText(item) == QStringLiteral("Bass & Treble Headset");
    }));
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

// A text too long for its place is never simply cut: where the popover has room it is drawn whole
// (toasts take a second line), and where it has none the elided text shows its whole text in a
// tooltip. Each tab and each menu in both languages, with long device names, Safe Boost on, a tap
// running (the header's Reset All button) and a notice showing.
TEST_F(PopoverViewsTest, NoTextIsCutWithoutATooltip) {
    const QByteArray world = worldWith(QUON_APP_TEST_DATA_DIR "/two-apps.json",
                                       {{"\"USB Headset\"", "\"Studio Headphones Pro Wireless (USB-C)\""},
                                        {"\"Speakers\"", "\"Built-in Speakers with a Long Name\""}});
    for (QuonLanguage language : {QuonLanguage::en, QuonLanguage::tr}) {
        const QString suffix = language == QuonLanguage::tr ? QStringLiteral("tr") : QStringLiteral("en");
        SCOPED_TRACE(suffix.toStdString());
        auto app = start(language, world.constData());
        ASSERT_TRUE(app);
        MixerViewModel& vm = app->viewModel();
        vm.setSafeBoostEnabled(true);
        vm.setChannelVolume(channel(*app, "org.example.Music"), 0.5);
        vm.saveScene("Evening");
        vm.showToast(language == QuonLanguage::tr
                         ? "Bu klasörü chrome://extensions veya opera://extensions içine yükleyin"
                         : "Load this folder in chrome://extensions or opera://extensions",
                     false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return find(*app, QStringLiteral("resetAllButton"))->isVisible(); }, 5000));
        for (int tab : {0, 1, 2}) {
            SCOPED_TRACE(tab);
            app->mixer().setSelectedTab(tab);
            QTest::qWait(250);
            app->popover().grabWindow().save(
                QStringLiteral(QUON_SCREENSHOT_DIR "/texts-tab%1-%2.png").arg(tab).arg(suffix));
            const QStringList cut = textsCutWithoutTooltip(app->popover().contentItem());
            EXPECT_TRUE(cut.isEmpty()) << cut.join(QStringLiteral(" | ")).toStdString();
        }
        // The menus and the pickers' lists, each open in turn.
        QQuickItem* strip = find(*app, QStringLiteral("channelStrip_org.example.Music"));
        ASSERT_NE(strip, nullptr);
        app->mixer().setSelectedTab(0);
        QList<QObject*> popups{strip->findChild<QObject*>(QStringLiteral("eqMenu")),
                               strip->findChild<QObject*>(QStringLiteral("routeMenu")),
                               app->popover().findChild<QObject*>(QStringLiteral("outputMenu")),
                               app->popover().findChild<QObject*>(QStringLiteral("sceneMenu")),
                               app->popover().findChild<QObject*>(QStringLiteral("deleteSceneMenu"))};
        for (const char* picker : {"fallbackMicPicker", "alertDevicePicker", "inputDevicePicker", "languagePicker"})
            popups << find(*app, QString::fromLatin1(picker))->property("popup").value<QObject*>();
        for (QObject* popup : popups) {
            ASSERT_NE(popup, nullptr);
            SCOPED_TRACE(popup->objectName().toStdString());
            whileOpen(popup, [&] {
                const QStringList cut = textsCutWithoutTooltip(popup->property("contentItem").value<QQuickItem*>());
                EXPECT_TRUE(cut.isEmpty()) << cut.join(QStringLiteral(" | ")).toStdString();
                if (popup->objectName() == QLatin1String("sceneMenu"))
                    app->popover().grabWindow().save(
                        QStringLiteral(QUON_SCREENSHOT_DIR "/texts-scene-menu-%1.png").arg(suffix));
            });
        }
    }
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

// The equaliser's status dot sits beside its title from the first time the tab is shown, and the
// settings footer names the simulated sound system in the interface language.
TEST_F(PopoverViewsTest, TheEQTitleKeepsItsDotBesideItAndTheFooterIsTranslated) {
    for (QuonLanguage language : {QuonLanguage::en, QuonLanguage::tr}) {
        const bool tr = language == QuonLanguage::tr;
        SCOPED_TRACE(tr ? "tr" : "en");
        auto app = start(language);
        ASSERT_TRUE(app);
        app->mixer().applyEQPreset(QStringLiteral("bassBoost"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->mixer().isMasterEQActive(); }, 5000));
        app->mixer().setSelectedTab(1);
        QQuickItem* title = find(*app, QStringLiteral("eqTitle"));
        QQuickItem* dot = find(*app, QStringLiteral("eqActiveDot"));
        ASSERT_TRUE(title && dot);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dot->isVisible(); }));
        QTest::qWait(50);
        const double titleEnd = title->mapToScene(QPointF(title->width(), 0)).x();
        EXPECT_EQ(title->property("text").toString(),
                  tr ? QStringLiteral("10-Bant Ekolayzer") : QStringLiteral("10-Band Equalizer"));
        EXPECT_FALSE(title->property("truncated").toBool());
        EXPECT_GT(dot->mapToScene(QPointF(0, 0)).x(), titleEnd) << "the dot is drawn over the title";
        app->popover().grabWindow().save(QStringLiteral(QUON_SCREENSHOT_DIR "/eq-header-%1.png").arg(tr ? "tr" : "en"));

        app->mixer().setSelectedTab(2);
        QQuickItem* footer = find(*app, QStringLiteral("backendDescription"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return footer->isVisible(); }));
        EXPECT_EQ(footer->property("text").toString(),
                  tr ? QStringLiteral("simüle ses sistemi") : QStringLiteral("simulated sound system"));
    }
}

// The picker marks the languages this build has no texts for and says so when one is chosen; every
// language's name can be drawn with the fonts on the machine (the package recommends them).
TEST_F(PopoverViewsTest, LanguagesWithoutTextsAreMarkedAndEveryNameDraws) {
    auto app = start();
    ASSERT_TRUE(app);
    const QVariantList choices = app->mixer().languageChoices();
    ASSERT_GT(choices.size(), 30);
    const auto choice = [&](const QString& code) {
        for (const QVariant& c : choices)
            if (c.toMap().value(QStringLiteral("code")) == code) return c.toMap();
        return QVariantMap{};
    };
    const struct {
        const char* code;
        const char* label;
        bool hasTexts;
    } rows[] = {
        {"en", "English", true},
        {"tr", "Türkçe (Turkish)", true},
        {"da", "Dansk (Danish) · no texts yet", false},
        {"th", "ไทย (Thai) · no texts yet", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        const QVariantMap entry = choice(QString::fromLatin1(row.code));
        EXPECT_EQ(entry.value(QStringLiteral("label")).toString(), QString::fromUtf8(row.label));
        EXPECT_EQ(entry.value(QStringLiteral("hasTexts")).toBool(), row.hasTexts);
    }

    app->mixer().chooseLanguage(QStringLiteral("da"));
    EXPECT_EQ(app->viewModel().toastMessage(), "Dansk has no texts in this build yet: the mixer stays in English");
    app->mixer().chooseLanguage(QStringLiteral("tr"));
    EXPECT_EQ(app->viewModel().toastMessage(), "Dansk has no texts in this build yet: the mixer stays in English")
        << "a language with texts says nothing";
    app->mixer().chooseLanguage(QStringLiteral("system")); // the choice is the process's, not this test's

    // Each character of every name is in some installed font (the picker falls back through them).
    std::vector<QRawFont> fonts;
    for (const QString& family : QFontDatabase::families())
        fonts.push_back(QRawFont::fromFont(QFont(family)));
    QStringList undrawable;
    for (const QVariant& c : app->mixer().languageChoices()) {
        const QString label = c.toMap().value(QStringLiteral("label")).toString();
        for (const uint ch : label.toUcs4())
            if (!QChar::isSpace(ch) && std::none_of(fonts.begin(), fonts.end(),
                                                    [&](const QRawFont& font) { return font.supportsCharacter(ch); }))
                undrawable << label;
    }
    undrawable.removeDuplicates();
    EXPECT_TRUE(undrawable.isEmpty()) << undrawable.join(QStringLiteral(" | ")).toStdString();
}

// Small things under the pointer: Escape closes the mixer (an open menu first), a button's tooltip
// leaves the menu it opened free, deleting a scene does not stack a menu over another, the Flat pill
// lets go once a band is moved, the presets row shows that it scrolls, the controls without words
// have tooltips, and the BT chip answers like the Mic chip.
TEST_F(PopoverViewsTest, SmallThingsUnderThePointer) {
    auto app = start();
    ASSERT_TRUE(app);
    MixerViewModel& vm = app->viewModel();
    vm.saveScene("Evening");
    QTest::qWait(50);

    // The scene button's tooltip shows while it is hovered, and goes when its menu opens.
    QQuickItem* sceneButton = find(*app, QStringLiteral("sceneMenuButton"));
    EXPECT_EQ(tooltipOver(*app, sceneButton), QStringLiteral("Audio Scenes (Save / Recall Workspace)"));
    QObject* sceneMenu = app->popover().findChild<QObject*>(QStringLiteral("sceneMenu"));
    QObject* deleteMenu = app->popover().findChild<QObject*>(QStringLiteral("deleteSceneMenu"));
    click(*app, sceneButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sceneMenu->property("opened").toBool(); }));
    QTest::qWait(700);
    auto* sharedTip = app->qmlEngine().property("_q_QQuickToolTip").value<QObject*>();
    EXPECT_TRUE(sharedTip == nullptr || !sharedTip->property("visible").toBool()) << "the tooltip covers the menu";

    // "Delete Scene…" puts the list of scenes in the menu's place instead of beside it.
    QTest::qWait(100);
    click(*app, menuItem(*app, "sceneMenu", QStringLiteral("deleteSceneItem")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return deleteMenu->property("opened").toBool(); }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sceneMenu->property("visible").toBool(); }));

    // Escape closes the open menu first, then the mixer.
    QTest::keyClick(&app->popover(), Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !deleteMenu->property("visible").toBool(); }));
    EXPECT_TRUE(app->popover().isVisible());
    QTest::keyClick(&app->popover(), Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app->popover().isVisible(); }));
    app->popover().showAt({}, false);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->popover()));

    // The mixer tab's controls that carry no words.
    const QString music = QStringLiteral("org.example.Music");
    click(*app, QStringLiteral("balanceButton_") + music);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(*app, QStringLiteral("balanceValue_") + music)->isVisible(); }));
    EXPECT_EQ(tooltipOver(*app, find(*app, QStringLiteral("percent_") + music)),
              QStringLiteral("Double-click to reset to 100%"));
    EXPECT_EQ(tooltipOver(*app, find(*app, QStringLiteral("balanceValue_") + music)),
              QStringLiteral("Click to centre the balance"));

    // A muted strip's bar falls to silence (its icon still shows that the application plays).
    const auto shownLevel = [&] {
        return app->mixer().channels()->valueOf(music, QStringLiteral("levelProgress")).toDouble();
    };
    for (int tick = 0; tick < 10 && shownLevel() < 0.05; ++tick) {
        playedRMS(*app);
        QTest::qWait(70);
    }
    ASSERT_GT(shownLevel(), 0.05) << "the strip's bar shows the playing application";
    click(*app, QStringLiteral("muteButton_") + music);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            playedRMS(*app);
            return shownLevel() < 0.01;
        },
        5000))
        << shownLevel();

    // The BT chip says what it did, as the Mic chip does.
    const bool guard = vm.settings().bluetoothCodecGuardEnabled;
    click(*app, QStringLiteral("guardPill"));
    EXPECT_EQ(vm.toastMessage(), guard ? "Bluetooth Stereo Guard off" : "Bluetooth Stereo Guard on");

    // The equaliser tab.
    click(*app, QStringLiteral("tabPill1"));
    QQuickItem* flatPill = find(*app, QStringLiteral("presetPill_flat"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return flatPill->isVisible(); }));
    EXPECT_TRUE(flatPill->property("active").toBool());
    EXPECT_EQ(tooltipOver(*app, find(*app, QStringLiteral("eqSwitch"))),
              QStringLiteral("Equalizer on (click to turn off)"));
    app->mixer().updateEQBand(3, 4.0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !flatPill->property("active").toBool(); }));
    QQuickItem* flatButton = find(*app, QStringLiteral("flatButton")); // shown once a band is off 0 dB
    ASSERT_TRUE(QTest::qWaitFor([&] { return flatButton->isVisible() && flatButton->width() > 0; }));
    QTest::qWait(100); // laid out in its row
    EXPECT_EQ(tooltipOver(*app, flatButton), QStringLiteral("Reset every band to 0 dB (Flat)"));
    EXPECT_EQ(tooltipOver(*app, find(*app, QStringLiteral("bandGain_3"))),
              QStringLiteral("Double-click to reset to 0 dB"));

    // The presets row: more pills than room, a visible cue, and a click on it shows the rest.
    QQuickItem* row = find(*app, QStringLiteral("presetsRow"));
    QQuickItem* more = find(*app, QStringLiteral("presetsMoreIndicator"));
    QQuickItem* save = find(*app, QStringLiteral("savePresetPill"));
    ASSERT_TRUE(row && more && save);
    ASSERT_GT(row->property("contentWidth").toDouble(), row->width());
    EXPECT_TRUE(more->isVisible());
    app->popover().grabWindow().save(QStringLiteral(QUON_SCREENSHOT_DIR "/eq-presets-row-en.png"));
    QTest::mouseClick(&app->popover(), Qt::LeftButton, {},
                      more->mapToScene(QPointF(more->width() - 4, more->height() / 2)).toPoint());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !more->isVisible(); }));
    const double saveEnd = save->mapToItem(row, QPointF(save->width(), 0)).x();
    EXPECT_LE(saveEnd, row->width() + 0.5);
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

// The route menu marks the device the channel plays to; the per-app EQ menu divides off the user's
// presets only when there are some; "Delete Scene" is offered only when there is a scene.
TEST_F(PopoverViewsTest, MenusShowWhatIsChosenAndOnlyWhatApplies) {
    auto app = start();
    ASSERT_TRUE(app);
    MixerViewModel& vm = app->viewModel();
    QQuickItem* strip = find(*app, QStringLiteral("channelStrip_org.example.Music"));
    ASSERT_NE(strip, nullptr);
    // The entries an open menu shows (it is opened for the look and closed again).
    const auto entryTexts = [](QObject* menu) {
        QStringList texts;
        whileOpen(menu, [&] {
            for (int i = 0; i < menu->property("count").toInt(); ++i) {
                QQuickItem* entry = nullptr;
                QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
                if (entry != nullptr && entry->isVisible()) texts << entry->property("text").toString();
            }
        });
        return texts;
    };
    auto* routeMenu = strip->findChild<QObject*>(QStringLiteral("routeMenu"));
    app->mixer().setChannelOutputDevice(QStringLiteral("org.example.Music"), QStringLiteral("headset"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return entryTexts(routeMenu).contains(QStringLiteral("✓  USB Headset")); }))
        << entryTexts(routeMenu).join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(entryTexts(routeMenu).contains(QStringLiteral("    System Default")));

    // Whether an item of an open menu is shown (the menu is opened for the look and closed again).
    const auto shownInMenu = [](QObject* menu, QQuickItem* item) {
        bool shown = false;
        whileOpen(menu, [&] { shown = item->isVisible() && item->height() > 0; });
        return shown;
    };
    auto* eqMenu = strip->findChild<QObject*>(QStringLiteral("eqMenu"));
    QQuickItem* separator = strip->findChild<QQuickItem*>(QStringLiteral("userPresetsSeparator"));
    ASSERT_NE(separator, nullptr);
    EXPECT_FALSE(shownInMenu(eqMenu, separator));
    vm.saveCustomEQPreset("Mine");
    QTest::qWait(50);
    EXPECT_TRUE(shownInMenu(eqMenu, separator));

    auto* sceneMenu = app->popover().findChild<QObject*>(QStringLiteral("sceneMenu"));
    QQuickItem* deleteItem = app->popover().findChild<QQuickItem*>(QStringLiteral("deleteSceneItem"));
    ASSERT_NE(deleteItem, nullptr);
    EXPECT_FALSE(shownInMenu(sceneMenu, deleteItem));
    vm.saveScene("Evening");
    QTest::qWait(50);
    EXPECT_TRUE(shownInMenu(sceneMenu, deleteItem));
    vm.deleteScene(vm.settings().scenes.front().id);
    QTest::qWait(50);
    EXPECT_FALSE(shownInMenu(sceneMenu, deleteItem));
}

TEST_F(PopoverViewsTest, SettingsControlsReachTheViewModel) {
    auto app = start();
    ASSERT_TRUE(app);
    MixerViewModel& vm = app->viewModel();
    click(*app, QStringLiteral("tabPill2"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(*app, QStringLiteral("guardSwitch"))->isVisible(); }));

    struct Switch {
        const char* name;
        std::function<bool()> read;
    };
    const std::vector<Switch> switches = {
        {"guardSwitch", [&] { return vm.settings().bluetoothCodecGuardEnabled; }},
        {"noiseShieldSwitch", [&] { return vm.settings().micNoiseShieldEnabled; }},
        {"shortcutsSwitch", [&] { return vm.settings().globalShortcutsEnabled; }},
        {"launchAtLoginSwitch", [&] { return vm.launchAtLogin(); }},
    };
    for (const auto& s : switches) {
        SCOPED_TRACE(s.name);
        const bool before = s.read();
        click(*app, QString::fromLatin1(s.name));
        EXPECT_TRUE(QTest::qWaitFor([&] { return s.read() != before; }, 5000));
        EXPECT_EQ(find(*app, QString::fromLatin1(s.name))->property("on").toBool(), s.read());
    }

    // The microphone: mute, then the gain slider (a drag up unmutes at its threshold).
    const bool micMuted = vm.isMicMuted();
    click(*app, QStringLiteral("micMuteButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm.isMicMuted() != micMuted; }, 5000));
    drag(*app, find(*app, QStringLiteral("micGainSlider")), 0.5);
    EXPECT_NEAR(vm.micInputVolume(), 0.5, 0.1);

    // The extension buttons open the folders that hold the extensions themselves.
    click(*app, QStringLiteral("firefoxExtensionButton"));
    click(*app, QStringLiteral("chromiumExtensionButton"));
    const auto opened = workspace->requests();
    ASSERT_EQ(opened.size(), 2U);
    EXPECT_TRUE(QString::fromStdString(opened[0]).startsWith(QStringLiteral("directory:")) &&
                QString::fromStdString(opened[0]).endsWith(QStringLiteral("/firefox-extension")))
        << opened[0];
    EXPECT_TRUE(QString::fromStdString(opened[1]).startsWith(QStringLiteral("directory:")) &&
                QString::fromStdString(opened[1]).endsWith(QStringLiteral("/chrome-extension")))
        << opened[1];

    // Where no shortcut backend works, the row says so and its switch is off and inert.
    app->mixer().setGlobalShortcutsAvailable(false);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return anyTextIs(*app, QStringLiteral("Shortcuts unavailable on this desktop")); }));
    EXPECT_FALSE(find(*app, QStringLiteral("shortcutsSwitch"))->isEnabled());
    EXPECT_FALSE(find(*app, QStringLiteral("shortcutsSwitch"))->property("on").toBool());
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

// Each action says what became of it: an extension folder the desktop could not open (with its
// path to copy), a shortcut another program holds, the sound settings, a scan. In both languages.
TEST_F(PopoverViewsTest, ActionsSayWhatBecameOfThem) {
    for (QuonLanguage language : {QuonLanguage::en, QuonLanguage::tr}) {
        const bool tr = language == QuonLanguage::tr;
        SCOPED_TRACE(tr ? "tr" : "en");
        auto app = start(language);
        ASSERT_TRUE(app);
        MixerViewModel& vm = app->viewModel();
        const auto toast = [&] { return QString::fromStdString(vm.toastMessage().value_or("")); };
        click(*app, QStringLiteral("tabPill2"));
        QQuickItem* pathRow = find(*app, QStringLiteral("unopenedFolderRow"));
        ASSERT_NE(pathRow, nullptr);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return find(*app, QStringLiteral("chromiumExtensionButton"))->isVisible(); }));
        EXPECT_FALSE(pathRow->isVisible());

        // The desktop's opener finds no application for folders.
        workspace->setResult(false);
        click(*app, QStringLiteral("chromiumExtensionButton"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return vm.toastIsError() && !toast().isEmpty(); }));
        const QString folder = QString::fromStdString(vm.unopenedFolder().value_or(""));
        EXPECT_TRUE(folder.endsWith(QStringLiteral("/chrome-extension"))) << folder.toStdString();
        EXPECT_EQ(toast(), (tr ? QStringLiteral("Klasör açılamadı. Yolunu kopyalayın: ")
                               : QStringLiteral("Could not open the folder. Copy its path: ")) +
                               folder);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pathRow->isVisible(); }));
        EXPECT_EQ(find(*app, QStringLiteral("unopenedFolderPath"))->property("text").toString(), folder);
        QTest::qWait(250);
        app->popover().grabWindow().save(
            QStringLiteral(QUON_SCREENSHOT_DIR "/settings-unopened-folder-%1.png").arg(tr ? "tr" : "en"));
        click(*app, QStringLiteral("copyFolderPathButton"));
        EXPECT_EQ(QGuiApplication::clipboard()->text(), folder);
        // Once a folder opens the path goes away and the notice says how to load the extension.
        workspace->setResult(true);
        click(*app, QStringLiteral("firefoxExtensionButton"));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !vm.toastIsError() && toast().contains(QStringLiteral("manifest.json")); }));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !pathRow->isVisible(); }));

        // A global shortcut another program holds is named in the shortcuts row.
        app->mixer().setRefusedShortcuts({QStringLiteral("Ctrl+Alt+Super+0")});
        EXPECT_TRUE(QTest::qWaitFor([&] {
            return anyTextIs(*app, tr ? QStringLiteral("Başka bir program kullanıyor: Ctrl+Alt+Super+0")
                                      : QStringLiteral("Taken by another program: Ctrl+Alt+Super+0"));
        }));

        // Audio Permission says what it opened; Scan Apps what it found.
        click(*app, QStringLiteral("audioPermissionButton"));
        EXPECT_TRUE(QTest::qWaitFor([&] {
            return toast() ==
                   (tr ? QStringLiteral("Ses ayarları açıldı") : QStringLiteral("Opened the sound settings"));
        }));
        click(*app, QStringLiteral("rescanButton"));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return toast() == (tr ? QStringLiteral("Tarama tamamlandı: 2 sesli uygulama")
                                      : QStringLiteral("Scan complete: 2 apps with audio"));
            },
            5000))
            << toast().toStdString();
    }
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

TEST_F(PopoverViewsTest, PickingTurkishInTheLanguagePickerTranslatesThePopover) {
    auto app = start();
    ASSERT_TRUE(app);
    click(*app, QStringLiteral("tabPill2"));
    QQuickItem* picker = find(*app, QStringLiteral("languagePicker"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->isVisible(); }));
    // Until a language is chosen the picker shows the system entry, with the language it resolved to.
    ASSERT_EQ(picker->property("currentIndex").toInt(), 0);
    EXPECT_TRUE(picker->property("currentText").toString().startsWith(QStringLiteral("System Language (")));
    EXPECT_TRUE(anyTextIs(*app, QStringLiteral("Settings")));

    // Open the picker, bring Turkish into view and click it.
    click(*app, picker);
    auto* popup = picker->property("popup").value<QObject*>();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->property("opened").toBool(); }));
    auto* list = popup->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(list, nullptr);
    const QVariantList choices = app->mixer().languageChoices();
    int turkish = -1;
    for (int i = 0; i < choices.size(); ++i)
        if (choices[i].toMap().value(QStringLiteral("code")) == QStringLiteral("tr")) turkish = i;
    ASSERT_GT(turkish, 0);
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, turkish), Q_ARG(int, 1));
    QQuickItem* entry = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QList<QQuickItem*> items;
        allItems(list, items);
        for (QQuickItem* item : items)
            if (item->property("text").toString().startsWith(QStringLiteral("Türkçe"))) entry = item;
        return entry != nullptr;
    }));
    QTest::qWait(50);
    click(*app, entry);

    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().language() == QuonLanguage::tr; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return anyTextIs(*app, QStringLiteral("Ayarlar")); }));
    EXPECT_TRUE(anyTextIs(*app, QStringLiteral("Mikser")));
    EXPECT_TRUE(anyTextIs(*app, QStringLiteral("Dil")));
    EXPECT_FALSE(anyTextIs(*app, QStringLiteral("Settings")));
    EXPECT_EQ(picker->property("currentText").toString(), QStringLiteral("Türkçe (Turkish)"));
    EXPECT_EQ(app->mixer().languageSelection(), QStringLiteral("tr"));
    QTest::qWait(50);
    app->popover().grabWindow().save(QStringLiteral(QUON_SCREENSHOT_DIR "/settings-general-tr.png"));

    // The system entry follows the system's languages again and says which one it resolved to.
    app->mixer().chooseLanguage(QStringLiteral("system"));
    EXPECT_EQ(app->mixer().languageSelection(), QStringLiteral("system"));
    EXPECT_EQ(picker->property("currentIndex").toInt(), 0);
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

TEST_F(PopoverViewsTest, BrowserTabsShowUnderTheirBrowserOrInAGroupAndTheirSlidersSendTheVolume) {
    using nlohmann::json;
    auto app = start(QuonLanguage::en, QUON_APP_TEST_DATA_DIR "/browser-and-music.json", "google-chrome");
    ASSERT_TRUE(app);
    MixerViewModel& vm = app->viewModel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm.isTabBridgeRunning(); }, 5000));
    const std::uint16_t port = vm.tabBridgePort();
    ASSERT_NE(port, 0);
    auto report = [&](const std::string& client, const std::string& family, const std::string& name,
                      const std::string& title) {
        const json body{{"clientId", client},
                        {"browserFamily", family},
                        {"browserName", name},
                        {"extensionVersion", "1.0"},
                        {"tabs",
                         {{{"tabId", 11},
                           {"windowId", 1},
                           {"title", title},
                           {"url", "https://" + title + ".example/"},
                           {"audible", true},
                           {"muted", false},
                           {"volume", 1.0}}}}};
        const auto r = quon::testing::httpExchange(port, quon::testing::postRequest("/api/v1/tabs/sync", body.dump()));
        ASSERT_EQ(r.status, 200) << r.raw;
    };
    report("c1", "chrome", "Google Chrome", "radio");
    report("f1", "firefox", "Firefox", "podcast");
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm.browserTabs().size() == 2; }, 5000));

    // The Chrome tab sits under Chrome's strip; Firefox has no channel, so its tab forms a group.
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(*app, QStringLiteral("tabRow_c1:11")) != nullptr; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(*app, QStringLiteral("tabRow_f1:11")) != nullptr; }, 5000));
    EXPECT_NE(find(*app, QStringLiteral("browserGroup_browser-group-firefox-Firefox")), nullptr);
    EXPECT_TRUE(anyTextIs(*app, QStringLiteral("radio")));
    EXPECT_TRUE(anyTextIs(*app, QStringLiteral("1 tab")));
    QTest::qWait(50);
    app->popover().grabWindow().save(QStringLiteral(QUON_SCREENSHOT_DIR "/mixer-tabs-en.png"));

    // A drag on the tab's slider changes its volume and sends it to the extension.
    drag(*app, find(*app, QStringLiteral("tabSlider_c1:11")), 0.5);
    const auto tabVolume = [&] {
        for (const auto& tab : vm.browserTabs())
            if (tab.id == "c1:11") return tab.volume;
        return -1.0;
    };
    EXPECT_NEAR(tabVolume(), 0.5, 0.1);
    const auto polled =
        quon::testing::httpExchange(port, quon::testing::getRequest("/api/v1/commands?clientId=c1&waitMs=0"));
    ASSERT_EQ(polled.status, 200) << polled.raw;
    const json commands = polled.json.value("commands", json::array());
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().value("kind", ""), "setVolume");
    EXPECT_NEAR(commands.back().value("volume", -1.0), tabVolume(), 1e-9);
    EXPECT_TRUE(QTest::qWaitFor([&] { return find(*app, "tabPercent_c1:11")->property("text") != "100%"; }));

    // The chip folds the tabs away; the mute button mutes the tab.
    click(*app, QStringLiteral("tabMute_f1:11"));
    EXPECT_TRUE(std::any_of(vm.browserTabs().begin(), vm.browserTabs().end(),
                            [](const auto& t) { return t.id == "f1:11" && t.isMuted; }));
    click(*app, QStringLiteral("tabsChip_google-chrome"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return find(*app, QStringLiteral("tabRow_c1:11")) == nullptr; }));
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

// A change made without the mixer in view is confirmed near the bottom centre of the screen, in the
// interface language: a panic mute with its text, a master volume step with a level bar. The window
// takes neither the focus nor clicks, goes after its time, and stays away while the switch in the
// settings is off.
TEST_F(PopoverViewsTest, TheOnScreenConfirmationShowsAndGoes) {
    struct Case {
        QuonLanguage language;
        QString panic;
        const char* volumePattern; // %1: the master volume in percent
    };
    const Case cases[] = {
        {QuonLanguage::en, QStringLiteral("Muted 2 active source(s)"), "Volume %1%"},
        {QuonLanguage::tr, QStringLiteral("2 aktif ses kaynağı susturuldu"), "Ses %%1"},
    };
    for (const auto& c : cases) {
        const QString code = c.language == QuonLanguage::tr ? QStringLiteral("tr") : QStringLiteral("en");
        SCOPED_TRACE(code.toStdString());
        auto app = start(c.language);
        ASSERT_TRUE(app);
        app->popover().hide();
        OnScreenConfirmationWindow& window = app->confirmationWindow();
        EXPECT_FALSE(window.isVisible());
        for (Qt::WindowType flag : {Qt::WindowDoesNotAcceptFocus, Qt::WindowTransparentForInput,
                                    Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint})
            EXPECT_TRUE(window.flags().testFlag(flag)) << flag;
        const auto item = [&](const char* name) { return findIn(window.contentItem(), QString::fromLatin1(name)); };

        // The card is laid out for its content in the window's first frame; only then is its size known.
        QSignalSpy frames(&window, &QQuickWindow::frameSwapped);
        // The panic hot key, as the tray side calls it.
        app->mixer().togglePanicMuteAll();
        QElapsedTimer shown;
        shown.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, 1000)) << "no window after a panic mute";
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_EQ(item("confirmationText")->property("text").toString(), c.panic);
        EXPECT_EQ(item("confirmationSymbol")->property("symbol").toString(), QStringLiteral("speaker.slash.fill"));
        EXPECT_FALSE(item("confirmationLevelBar")->isVisible());
        // The whole card, near the bottom centre of the screen; also once it has grown for a level bar.
        ASSERT_TRUE(QTest::qWaitFor([&] { return frames.count() > 0; }, 2000)) << "no frame drawn";
        const QRect area = window.screen()->availableGeometry();
        const auto placedWhole = [&] {
            return window.height() == qCeil(window.rootObject()->height()) &&
                   window.geometry().bottom() == area.bottom() - OnScreenConfirmationWindow::bottomMargin;
        };
        EXPECT_TRUE(QTest::qWaitFor(placedWhole, 1000))
            << window.height() << " px for a card of " << window.rootObject()->height();
        EXPECT_NEAR(window.geometry().center().x(), area.center().x(), 1);
        EXPECT_FALSE(app->popover().isVisible()) << "the mixer opened for a confirmation";
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 4000)) << "the window stays";
        EXPECT_GE(shown.elapsed(), 1100);

        // A master volume step shows its level.
        frames.clear();
        app->viewModel().stepMasterVolume(0.03);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, 1000));
        const double volume = app->viewModel().masterVolume();
        EXPECT_EQ(item("confirmationText")->property("text").toString(),
                  QString::fromLatin1(c.volumePattern).arg(std::lround(volume * 100)));
        QQuickItem* bar = item("confirmationLevelBar");
        ASSERT_TRUE(bar->isVisible());
        EXPECT_NEAR(item("confirmationLevelFill")->width() / bar->width(), volume, 0.01);
        ASSERT_TRUE(QTest::qWaitFor([&] { return frames.count() > 0; }, 2000)) << "no frame drawn";
        EXPECT_TRUE(QTest::qWaitFor(placedWhole, 1000))
            << window.height() << " px for a card of " << window.rootObject()->height();
        QDir().mkpath(QStringLiteral(QUON_SCREENSHOT_DIR));
        window.grabWindow().save(QStringLiteral(QUON_SCREENSHOT_DIR "/confirmation-volume-%1.png").arg(code));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 4000));

        // Switched off in the settings tab: nothing shows.
        app->popover().showAt({}, false);
        click(*app, QStringLiteral("tabPill2"));
        click(*app, QStringLiteral("onScreenConfirmationsSwitch"));
        ASSERT_FALSE(app->viewModel().settings().onScreenConfirmationsEnabled);
        app->popover().hide();
        app->mixer().togglePanicMuteAll();
        QTest::qWait(300);
        EXPECT_FALSE(window.isVisible());
        app->viewModel().setOnScreenConfirmationsEnabled(true); // the next language's run shares the settings
    }
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

// The strip's menu (its more button or a right click) locks the channel: the strip shows a lock, and
// its slider and mute then leave the channel as it was, with the locked notice. A ceiling from the
// same menu brings the slider's end down to it, and a louder volume with it.
TEST_F(PopoverViewsTest, TheStripMenuLocksAChannelAndSetsItsCeiling) {
    auto app = start();
    ASSERT_TRUE(app);
    MixerViewModel& vm = app->viewModel();
    const std::string music = "org.example.Music";
    QQuickItem* strip = find(*app, QStringLiteral("channelStrip_org.example.Music"));
    ASSERT_NE(strip, nullptr);
    QObject* menu = strip->findChild<QObject*>(QStringLiteral("channelMenu"));
    ASSERT_NE(menu, nullptr);
    // An entry of the strip's menu once it is open and laid out (menus create their entries late).
    const auto entry = [&](const QString& name) -> QQuickItem* {
        if (!menu->property("opened").toBool()) return nullptr;
        for (int i = 0; i < menu->property("count").toInt(); ++i) {
            QQuickItem* item = nullptr;
            QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
            if (item != nullptr && item->objectName() == name && item->isVisible()) return item;
        }
        return nullptr;
    };
    const auto choose = [&](const QString& name, bool rightClick) {
        SCOPED_TRACE(name.toStdString());
        if (rightClick) {
            const QPointF centre = strip->mapToScene(QPointF(strip->width() / 2, 8));
            QTest::mouseClick(&app->popover(), Qt::RightButton, {}, centre.toPoint());
        } else {
            click(*app, QStringLiteral("moreButton_org.example.Music"));
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return entry(name) != nullptr; }, 2000)) << "no entry";
        QTest::qWait(100);
        if (name.startsWith(QLatin1String("ceiling"))) {
            QDir().mkpath(QStringLiteral(QUON_SCREENSHOT_DIR));
            app->popover().grabWindow().save(QStringLiteral(QUON_SCREENSHOT_DIR "/strip-menu-en.png"));
        }
        click(*app, entry(name));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }));
    };

    choose(QStringLiteral("lockItem"), false);
    ASSERT_TRUE(vm.isChannelLocked(music));
    EXPECT_TRUE(find(*app, QStringLiteral("lockBadge_org.example.Music"))->isVisible());
    QQuickItem* slider = find(*app, QStringLiteral("volumeSlider_org.example.Music"));
    const double before = channel(*app, music).volume;
    drag(*app, slider, 0.3);
    QTest::qWait(50);
    EXPECT_DOUBLE_EQ(channel(*app, music).volume, before);
    EXPECT_NEAR(slider->property("value").toDouble(), before, 1e-9) << "the slider did not go back";
    EXPECT_EQ(vm.toastMessage(), "Music is locked");
    click(*app, QStringLiteral("muteButton_org.example.Music"));
    EXPECT_FALSE(channel(*app, music).isMuted);

    // Unlocked again by a right click on the strip; then a ceiling of 60 %.
    choose(QStringLiteral("lockItem"), true);
    ASSERT_FALSE(vm.isChannelLocked(music));
    EXPECT_FALSE(find(*app, QStringLiteral("lockBadge_org.example.Music"))->isVisible());
    ASSERT_NEAR(slider->property("to").toDouble(), 1.0, 1e-9);
    choose(QStringLiteral("ceilingItem_60"), false);
    EXPECT_EQ(vm.channelCeiling(music), 0.6);
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(slider->property("to").toDouble() - 0.6) < 1e-9; }));
    EXPECT_LE(channel(*app, music).volume, 0.6 + 1e-9);
    // The full drag now ends at the ceiling.
    drag(*app, slider, 1.0);
    EXPECT_NEAR(channel(*app, music).volume, 0.6, 0.02);
    choose(QStringLiteral("ceilingItem_off"), false);
    EXPECT_FALSE(vm.channelCeiling(music).has_value());
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(slider->property("to").toDouble() - 1.0) < 1e-9; }));
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

// "Set Shortcut…" in the scene menu starts the scene's recorder in the settings tab. The keys
// pressed become its shortcut; a combination another scene holds, or a plain key, is refused with
// the notice and the recorder keeps listening; Escape cancels (the mixer stays open); Backspace
// removes the shortcut.
TEST_F(PopoverViewsTest, SetShortcutRecordsTheScenesCombination) {
    auto app = start();
    ASSERT_TRUE(app);
    MixerViewModel& vm = app->viewModel();
    vm.saveScene("Evening");
    vm.saveScene("Focus");
    const auto shortcutOf = [&](const std::string& name) -> std::optional<QuonHotkeyDescriptor> {
        for (const auto& scene : vm.settings().scenes)
            if (scene.name == name) return scene.shortcut;
        return std::nullopt;
    };
    const QuonHotkeyDescriptor ctrlAltE{14, QuonHotkeyDescriptor::controlFlag | QuonHotkeyDescriptor::optionFlag};
    ASSERT_TRUE(vm.setSceneShortcut(vm.settings().scenes.front().id, ctrlAltE));

    click(*app, QStringLiteral("sceneMenuButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return menuItem(*app, "sceneMenu", QStringLiteral("setShortcutItem")); }));
    QTest::qWait(100);
    click(*app, menuItem(*app, "sceneMenu", QStringLiteral("setShortcutItem")));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return menuItem(*app, "shortcutSceneMenu", QStringLiteral("shortcutScene_Focus")); }));
    QTest::qWait(100);
    click(*app, menuItem(*app, "shortcutSceneMenu", QStringLiteral("shortcutScene_Focus")));
    QQuickItem* recorder = find(*app, QStringLiteral("shortcutRecorder_Focus"));
    ASSERT_NE(recorder, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->mixer().selectedTab() == 2 && recorder->hasActiveFocus(); }))
        << "the recorder is not listening";
    QQuickItem* shown = find(*app, QStringLiteral("shortcutText_Focus"));
    EXPECT_EQ(shown->property("text").toString(), QStringLiteral("Press keys…"));
    EXPECT_TRUE(find(*app, QStringLiteral("shortcutHint_Focus"))->isVisible());
    QDir().mkpath(QStringLiteral(QUON_SCREENSHOT_DIR));
    app->popover().grabWindow().save(QStringLiteral(QUON_SCREENSHOT_DIR "/scene-shortcut-recording-en.png"));
    // The prompt is wider than the keys: the recorder grows and still keeps inside its card.
    QQuickItem* card = find(*app, QStringLiteral("sceneShortcutsCard"));
    EXPECT_LE(recorder->mapToItem(card, QPointF(recorder->width(), 0)).x(), card->width() - 8);
    const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
        QTest::keyClick(&app->popover(), key, modifiers);
        QTest::qWait(20);
    };

    struct Refused {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* notice;
    };
    const Refused refused[] = {
        {Qt::Key_E, Qt::ControlModifier | Qt::AltModifier, "Ctrl+Alt+E is already taken by Evening"},
        {Qt::Key_G, Qt::NoModifier, "Add Ctrl, Alt or Super to the key"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.notice);
        press(r.key, r.modifiers);
        EXPECT_EQ(vm.toastMessage(), r.notice);
        EXPECT_FALSE(shortcutOf("Focus").has_value());
        EXPECT_EQ(shown->property("text").toString(), QStringLiteral("Press keys…")) << "stopped listening";
    }
    press(Qt::Key_F, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(shortcutOf("Focus"),
              (QuonHotkeyDescriptor{3, QuonHotkeyDescriptor::controlFlag | QuonHotkeyDescriptor::optionFlag}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown->property("text").toString() == QStringLiteral("Ctrl+Alt+F"); }));

    // Escape while listening only stops the listening.
    click(*app, recorder);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder->hasActiveFocus(); }));
    press(Qt::Key_Escape, Qt::NoModifier);
    EXPECT_TRUE(app->popover().isVisible()) << "Escape closed the mixer";
    EXPECT_EQ(shown->property("text").toString(), QStringLiteral("Ctrl+Alt+F"));
    EXPECT_TRUE(shortcutOf("Focus").has_value());

    click(*app, recorder);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder->hasActiveFocus(); }));
    press(Qt::Key_Backspace, Qt::NoModifier);
    EXPECT_FALSE(shortcutOf("Focus").has_value());
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown->property("text").toString() == QStringLiteral("Not set"); }));
    const QStringList printed = warnings.take();
    EXPECT_TRUE(printed.isEmpty()) << printed.join(QLatin1Char('\n')).toStdString();
}

} // namespace
} // namespace quon
