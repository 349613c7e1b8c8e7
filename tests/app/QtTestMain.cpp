// The test program's entry: a Qt GUI application on the offscreen platform (no display needed),
// then every test.
#include <QDir>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include <cstdlib>

Q_IMPORT_QML_PLUGIN(QuonMixerPlugin)

// GCC says so with __SANITIZE_ADDRESS__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QUON_TESTS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUON_TESTS_UNDER_ASAN 1
#endif
#endif

#if defined(QUON_TESTS_UNDER_ASAN)
// Full stacks for allocations: Qt's libraries have no frame pointers, so the fast unwinder stops at
// the first Qt frame and the suppressions below, which name Qt functions deeper down, could not
// match. These are defaults; ASAN_OPTIONS from the environment still adds to them.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

// Qt Quick's pixmap cache keeps every image an image provider returned (and the scene graph's
// textures made from them) for reuse; at exit nothing points to that cache any more, so all of it
// shows up as indirect leaks whose full stacks pass through these functions.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:QQuickPixmap::load\n"
           "leak:QSGRenderContext::textureForFactory\n"
           "leak:QQuickImage::updatePaintNode\n";
}
#endif

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Tests must not see (or write into) the runtime directory of a desktop session.
    const QString runtime = QDir::temp().filePath(QStringLiteral("quon-app-tests-runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    testing::InitGoogleTest(&argc, argv);
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    return RUN_ALL_TESTS();
}
