// The on-screen confirmations of changes made without the mixer in view, and the scenes' own global
// shortcuts.
#include "viewmodel/ViewModelTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace quon {
namespace {

using test::MixerViewModelFixture;

// Control and Option flags together; the shortcut test expects this rendered as Ctrl+Alt.
constexpr std::uint32_t ctrlAlt = QuonHotkeyDescriptor::controlFlag | QuonHotkeyDescriptor::optionFlag;

class ConfirmationTest : public MixerViewModelFixture {
protected:
    void SetUp() override {
        MixerViewModelFixture::SetUp();
        launch();
        // Reserved for the mixer itself; the shortcut test expects a scene asking for it to be
        // refused, with the mixer named as owner.
        viewModel->setReservedShortcuts({QuonHotkeyDescriptor{29, 0x1900}});
        // Counts each request to register scene shortcuts again, so tests can tell when
        // registration changed.
        viewModel->onSceneShortcutsChanged = [this] { ++shortcutChanges; };
    }
    MixerViewModel& vm() { return *viewModel; }
    // Returns a placeholder when nothing is shown, so a failed comparison prints a readable value.
    [[nodiscard]] std::string shownText() const {
        return viewModel->onScreenConfirmation() ? viewModel->onScreenConfirmation()->text : "(none)";
    }
    int shortcutChanges = 0;
};

TEST_F(ConfirmationTest, KeysAndCommandsAreConfirmedOnScreenInTheInterfaceLanguage) {
    struct Row {
        const char* what;
        std::function<void()> act;
        std::string symbol;
        std::string english;
        std::string turkish;
        std::optional<double> level;
    };
    // Order matters: each toggle row is followed by its opposite, and the volume step acts on the
    // 0.6 set for each language below, which gives 50%.
    const std::vector<Row> rows = {
        {"panic", [&] { vm().togglePanicMuteAll(); }, "speaker.slash.fill", "Muted 1 active source(s)",
         "1 aktif ses kaynağı susturuldu", std::nullopt},
        {"panic again", [&] { vm().togglePanicMuteAll(); }, "speaker.wave.2", "Unmuted 1 source(s)",
         "1 ses kaynağı açıldı", std::nullopt},
        {"mute all", [&] { vm().muteAllActiveAudioApps(); }, "speaker.slash.fill", "Muted 1 active audio app(s)",
         "1 aktif ses uygulaması susturuldu", std::nullopt},
        {"unmute all", [&] { vm().unmuteAllAudioApps(); }, "speaker.wave.2", "Unmuted 1 app(s)",
         "1 uygulamanın sesi açıldı", std::nullopt},
        {"mic mute", [&] { vm().toggleMicMute(); }, "mic.slash.fill", "Microphone muted (all apps)",
         "Mikrofon susturuldu (tüm uygulamalar)", std::nullopt},
        {"mic live", [&] { vm().toggleMicMute(); }, "mic.fill", "Microphone live", "Mikrofon açıldı", std::nullopt},
        {"volume step", [&] { vm().stepMasterVolume(-0.1); }, "speaker.wave.2", "Volume 50%", "Ses %50", 0.5},
    };
    for (QuonLanguage language : {QuonLanguage::en, QuonLanguage::tr}) {
        vm().setLanguage(language);
        vm().setMasterVolume(0.6);
        for (const auto& row : rows) {
            row.act();
            const auto& shown = vm().onScreenConfirmation();
            ASSERT_TRUE(shown) << row.what;
            EXPECT_EQ(shown->symbol, row.symbol) << row.what;
            EXPECT_EQ(shown->text, language == QuonLanguage::en ? row.english : row.turkish) << row.what;
            EXPECT_EQ(shown->level, row.level) << row.what;
            settle();
        }
    }

    // Shown for 1.2 s; a newer confirmation keeps its own full time.
    vm().stepMasterVolume(0.1);
    advance(0.8);
    vm().stepMasterVolume(0.1);
    advance(0.8);
    EXPECT_EQ(shownText(), "Ses %70");
    advance(0.41);
    EXPECT_FALSE(vm().onScreenConfirmation());

    // The switch turns them off and is saved.
    vm().setOnScreenConfirmationsEnabled(false);
    vm().togglePanicMuteAll();
    EXPECT_FALSE(vm().onScreenConfirmation());
    EXPECT_TRUE(vm().toastMessage()) << "the popover's own notice stays";
    EXPECT_FALSE(vm().store().load().onScreenConfirmationsEnabled);
}

TEST_F(ConfirmationTest, ASceneShortcutIsKeptRefusedWhenTakenAndRecallsWithAConfirmation) {
    vm().setChannelVolume(channel(idA), 0.5);
    vm().saveScene("Quiet");
    // Scenes keep save order, so index 0 is Quiet and index 1 is Loud.
    vm().saveScene("Loud");
    const std::string quiet = vm().settings().scenes.at(0).id;
    const std::string loud = vm().settings().scenes.at(1).id;
    const QuonHotkeyDescriptor ctrlAlt1{18, ctrlAlt};

    // A successful assignment is toasted, asks for one new registration and is written to the
    // store.
    EXPECT_TRUE(vm().setSceneShortcut(quiet, ctrlAlt1));
    EXPECT_EQ(vm().toastMessage(), "Quiet · shortcut Ctrl+Alt+1");
    EXPECT_EQ(shortcutChanges, 1);
    EXPECT_EQ(vm().store().load().scenes.at(0).shortcut, ctrlAlt1);

    struct Taken {
        QuonHotkeyDescriptor keys;
        std::string notice;
    };
    // A key held by another scene and the mixer's reserved combination are both refused with an
    // error toast, leaving Loud without a shortcut and registration untouched.
    for (const auto& taken : {Taken{ctrlAlt1, "Ctrl+Alt+1 is already taken by Quiet"},
                              Taken{{29, 0x1900}, "Ctrl+Alt+Super+0 is already taken by the mixer"}}) {
        EXPECT_FALSE(vm().setSceneShortcut(loud, taken.keys));
        EXPECT_EQ(vm().toastMessage(), taken.notice);
        EXPECT_TRUE(vm().toastIsError());
    }
    EXPECT_FALSE(vm().settings().scenes.at(1).shortcut);
    EXPECT_EQ(shortcutChanges, 1) << "nothing to register again";

    // Saved again under its name, the scene keeps its shortcut.
    vm().saveScene("quiet");
    EXPECT_EQ(vm().settings().scenes.at(0).shortcut, ctrlAlt1);

    // The shortcut's recall: the scene, and its confirmation on screen.
    vm().setChannelVolume(channel(idA), 0.9);
    // The recall restores the 0.5 saved in Quiet, and the confirmation uses the name from the
    // latest save; an unknown id returns false.
    EXPECT_TRUE(vm().recallScene(quiet));
    EXPECT_DOUBLE_EQ(channel(idA).volume, 0.5);
    EXPECT_EQ(shownText(), "Scene active: quiet");
    EXPECT_EQ(vm().onScreenConfirmation()->symbol, "square.stack.3d.up");
    EXPECT_FALSE(vm().recallScene("no-such-scene"));

    vm().setLanguage(QuonLanguage::tr);
    EXPECT_TRUE(vm().setSceneShortcut(quiet, std::nullopt));
    EXPECT_EQ(vm().toastMessage(), "quiet · kısayol kaldırıldı");
    EXPECT_TRUE(vm().setSceneShortcut(loud, ctrlAlt1)) << "free again";
    // Reports that the system refused Loud's key; the Turkish toast names both the key and the
    // scene.
    vm().reportSceneShortcutRefused(loud);
    EXPECT_EQ(vm().toastMessage(), "Ctrl+Alt+1 başka bir program tarafından kullanılıyor; Loud şimdilik kısayolsuz");
    const int before = shortcutChanges;
    vm().deleteScene(loud);
    EXPECT_EQ(shortcutChanges, before + 1) << "its shortcut is released";
}

} // namespace
} // namespace quon
