/*
 * Implements global hot keys as passive key grabs on the X11 root window through xcb, reporting
 * grabbed presses to a handler from a dedicated event thread. connect resolves the display and its
 * screen's root window. The constructor reads the modifier map to learn which mask bits stand for
 * Alt, Super and Num Lock. registerHotKey turns a descriptor into a keysym, its keycodes and a
 * modifier mask, then grabs every keycode under four lock variants. The event thread drains xcb
 * events, drops auto-repeats using the last key release, and matches presses against grabs_ under
 * mutex_ before calling the handler under handlerMutex_ alone. Requests made on other threads are
 * followed by wake(), so the event thread handles events those calls read.
 */
#include "platform/linux/X11HotkeyBackend.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quon {

namespace {

// Standard X keysyms of the modifier keys searched for in the server's modifier map.
constexpr xcb_keysym_t keysymSuperL = 0xffeb;
constexpr xcb_keysym_t keysymSuperR = 0xffec;
constexpr xcb_keysym_t keysymAltL = 0xffe9;
constexpr xcb_keysym_t keysymAltR = 0xffea;
constexpr xcb_keysym_t keysymNumLock = 0xff7f;

// The keysym for a name of the descriptor's table: Latin letters, digits and punctuation are
// their code points; the rest are X's named keys.
std::optional<xcb_keysym_t> keysymFor(std::string_view name) {
    // A one-character name is its own byte value: "a" gives 0x61, "7" gives 0x37.
    if (name.size() == 1) return static_cast<xcb_keysym_t>(static_cast<unsigned char>(name[0]));
    static constexpr std::pair<std::string_view, xcb_keysym_t> named[] = {
        {"equal", '='},        {"minus", '-'},      {"bracketright", ']'}, {"bracketleft", '['}, {"apostrophe", '\''},
        {"semicolon", ';'},    {"backslash", '\\'}, {"comma", ','},        {"slash", '/'},       {"period", '.'},
        {"grave", '`'},        {"space", ' '},      {"section", 0xa7},     {"Return", 0xff0d},   {"Tab", 0xff09},
        {"BackSpace", 0xff08}, {"Escape", 0xff1b},  {"Delete", 0xffff},    {"Home", 0xff50},     {"Left", 0xff51},
        {"Up", 0xff52},        {"Right", 0xff53},   {"Down", 0xff54},      {"Prior", 0xff55},    {"Next", 0xff56},
        {"End", 0xff57},
    };
    for (const auto& [n, sym] : named)
        if (n == name) return sym;
    // F1 to F12 map onto consecutive keysyms: "F1" gives 0xffbe, "F12" gives 0xffc9. atoi yields 0
    // for a tail such as "Fx", which falls outside 1..12 and ends in nullopt.
    if (name.size() >= 2 && name[0] == 'F') {
        const int number = std::atoi(std::string(name.substr(1)).c_str());
        if (number >= 1 && number <= 12) return static_cast<xcb_keysym_t>(0xffbe + number - 1);
    }
    return std::nullopt;
}

} // namespace

// An explicit display overrides $DISPLAY, and an empty or unset name fails before connecting.
// xcb_connect fills screenNumber from the display name; the roots iterator is advanced that many
// times to reach that screen's root, and a number past the last screen fails.
Result<std::shared_ptr<X11HotkeyBackend>, std::string> X11HotkeyBackend::connect(std::optional<std::string> display) {
    const char* name = display ? display->c_str() : std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return fail(std::string("no X11 display (DISPLAY is not set)"));
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(name, &screenNumber);
    // xcb_connect returns a connection object even on failure, so it is disconnected on this path
    // too.
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return fail("cannot connect to the X11 display " + std::string(name));
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return fail("the X11 display " + std::string(name) + " has no screen " + std::to_string(screenNumber));
    }
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        const int error = errno;
        xcb_disconnect(connection);
        return fail(std::string("eventfd: ") + std::strerror(error));
    }
    return std::make_shared<X11HotkeyBackend>(PrivateTag{}, connection, screens.data->root, wakeFd);
}

// The modifier masks are filled before the event thread starts and are not written again, so
// onKeyPress reads them without a lock; mutex_ is taken because readModifierMap requires it.
X11HotkeyBackend::X11HotkeyBackend(PrivateTag, xcb_connection_t* connection, std::uint32_t root, int wakeFd)
    : connection_(connection), root_(root), wakeFd_(wakeFd), symbols_(xcb_key_symbols_alloc(connection)) {
    {
        MutexLock lock(mutex_);
        readModifierMap();
    }
    thread_ = std::thread([this] { run(); });
}

// The thread is joined first, so nothing else reads the connection while grabs are released;
// ungrab waits for each reply, and the flush sends anything still buffered before the disconnect.
X11HotkeyBackend::~X11HotkeyBackend() {
    stopping_ = true;
    wake();
    thread_.join();
    {
        MutexLock lock(mutex_);
        for (const auto& [id, grab] : grabs_)
            ungrab(grab);
        grabs_.clear();
    }
    xcb_flush(connection_);
    if (symbols_ != nullptr) xcb_key_symbols_free(symbols_);
    xcb_disconnect(connection_);
    ::close(wakeFd_);
}

// The reply lists keycodes_per_modifier keycodes for each of the eight modifiers (Shift, Lock,
// Control, Mod1 to Mod5) in that order, 0 marking an unused slot; modifier i stands for mask bit
// 1<<i. The first four keysym columns of each keycode are checked. Example: a Mod4 (index 6)
// keycode whose column 0 is Super_L sets superMask_ to 0x40.
void X11HotkeyBackend::readModifierMap() {
    auto* reply = xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr);
    if (reply != nullptr) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
        const int perModifier = reply->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8; ++modifier) {
            const auto mask = static_cast<std::uint16_t>(1u << modifier);
            for (int k = 0; k < perModifier; ++k) {
                const xcb_keycode_t code = codes[modifier * perModifier + k];
                if (code == 0) continue;
                for (int column = 0; column < 4; ++column) {
                    const xcb_keysym_t sym = xcb_key_symbols_get_keysym(symbols_, code, column);
                    if (sym == keysymSuperL || sym == keysymSuperR) superMask_ |= mask;
                    if (sym == keysymAltL || sym == keysymAltR) altMask_ |= mask;
                    if (sym == keysymNumLock) numLockMask_ |= mask;
                }
            }
        }
        std::free(reply);
    }
    // The usual layout when the map names none of them.
    if (superMask_ == 0) superMask_ = XCB_MOD_MASK_4;
    if (altMask_ == 0) altMask_ = XCB_MOD_MASK_1;
    if (numLockMask_ == 0) numLockMask_ = XCB_MOD_MASK_2;
}

std::optional<std::string> X11HotkeyBackend::unavailableReason() const {
    if (!connected_) return std::string("the connection to the X11 display was lost");
    return std::nullopt;
}

// The descriptor's key must have a keysym name keysymFor knows. The option and command flags
// become whatever bits the modifier map gave Alt and Super, and a descriptor already held under
// any id is refused before any request is sent.
Result<void, std::string> X11HotkeyBackend::registerHotKey(const QuonHotkeyDescriptor& descriptor, QuonHotKeyID id) {
    const auto name = descriptor.keysymName();
    const auto keysym = name ? keysymFor(*name) : std::nullopt;
    if (!keysym) return fail("no key for key code " + std::to_string(descriptor.keyCode));

    Grab grab{descriptor, {}, 0};
    if (descriptor.carbonModifiers & QuonHotkeyDescriptor::controlFlag) grab.modifiers |= XCB_MOD_MASK_CONTROL;
    if (descriptor.carbonModifiers & QuonHotkeyDescriptor::shiftFlag) grab.modifiers |= XCB_MOD_MASK_SHIFT;
    if (descriptor.carbonModifiers & QuonHotkeyDescriptor::optionFlag) grab.modifiers |= altMask_;
    if (descriptor.carbonModifiers & QuonHotkeyDescriptor::commandFlag) grab.modifiers |= superMask_;

    MutexLock lock(mutex_);
    for (const auto& [heldID, held] : grabs_)
        if (held.descriptor == descriptor) return fail(descriptor.displayText() + " is already registered");

    // The result is a heap array ended by XCB_NO_SYMBOL, or null; several keycodes can produce the
    // same keysym, and each one is grabbed.
    if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, *keysym)) {
        for (xcb_keycode_t* c = codes; *c != XCB_NO_SYMBOL; ++c)
            grab.keycodes.push_back(*c);
        std::free(codes);
    }
    if (grab.keycodes.empty()) return fail("the keyboard has no key for " + descriptor.displayText());

    // A grab matches the modifier state exactly, so each combination is also grabbed with Caps
    // Lock, Num Lock and both; one keycode thus costs four grab requests.
    const std::uint16_t lockVariants[] = {0, XCB_MOD_MASK_LOCK, numLockMask_,
                                          static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numLockMask_)};
    std::vector<xcb_void_cookie_t> cookies;
    // All requests are sent before any is checked, so their round trips overlap; xcb_request_check
    // then waits for each outcome.
    for (const auto keycode : grab.keycodes)
        for (const auto variant : lockVariants)
            cookies.push_back(xcb_grab_key_checked(connection_, 1, root_, grab.modifiers | variant, keycode,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    bool refused = false;
    for (const auto& cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
            // BadAccess: another client holds the combination; anything else refuses it as well.
            refused = true;
            std::free(error);
        }
    }
    // Replies were read on this thread; events read with them wait in the queue for the event thread.
    wake();
    // On refusal every variant is ungrabbed, including those the server granted, so no part of the
    // combination stays held.
    if (refused) {
        ungrab(grab);
        return fail(descriptor.displayText() + " is taken by another program");
    }
    grabs_.emplace(id, std::move(grab));
    return {};
}

// The four lock variants must stay identical to those in registerHotKey, or a variant would stay
// grabbed. Errors from the ungrab requests are freed without being inspected.
void X11HotkeyBackend::ungrab(const Grab& grab) {
    const std::uint16_t lockVariants[] = {0, XCB_MOD_MASK_LOCK, numLockMask_,
                                          static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numLockMask_)};
    // Checked, and waited for: the server has released the keys when this returns, so another
    // program (or a new registration) can take them at once.
    std::vector<xcb_void_cookie_t> cookies;
    for (const auto keycode : grab.keycodes)
        for (const auto variant : lockVariants)
            cookies.push_back(xcb_ungrab_key_checked(connection_, keycode, root_, grab.modifiers | variant));
    for (const auto& cookie : cookies)
        std::free(xcb_request_check(connection_, cookie));
    wake();
}

void X11HotkeyBackend::unregisterHotKey(QuonHotKeyID id) {
    MutexLock lock(mutex_);
    const auto it = grabs_.find(id);
    // An unknown id does nothing.
    if (it == grabs_.end()) return;
    ungrab(it->second);
    grabs_.erase(it);
}

// Taking handlerMutex_ waits for a handler call in progress on the event thread, so once this
// returns the old handler is no longer running.
void X11HotkeyBackend::setPressHandler(PressHandler handler) {
    MutexLock lock(handlerMutex_);
    handler_ = std::move(handler);
}

void X11HotkeyBackend::wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

// A press with the keycode and server time of the last release is a repeat and ignored. Only
// Control, Shift, Alt and Super bits are compared. Example: Ctrl+Shift with Caps Lock lit gives
// state Control|Shift|Lock, which masks to Control|Shift and matches a grab of exactly those. If
// several grabs match, the last in id order wins. mutex_ is released before the handler runs, so
// registration on other threads is not held up by it.
void X11HotkeyBackend::onKeyPress(std::uint8_t keycode, std::uint16_t state, std::uint32_t time) {
    if (keycode == lastReleaseKeycode_ && time == lastReleaseTime_) return; // auto-repeat
    const std::uint16_t relevant = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | altMask_ | superMask_;
    std::optional<QuonHotKeyID> pressed;
    {
        MutexLock lock(mutex_);
        for (const auto& [id, grab] : grabs_) {
            if ((state & relevant) != grab.modifiers) continue;
            for (const auto code : grab.keycodes)
                if (code == keycode) pressed = id;
        }
    }
    if (!pressed) return;
    MutexLock lock(handlerMutex_);
    if (handler_) handler_(*pressed);
}

// Events are drained before each poll because a request check on another thread can read events
// into xcb's queue, where poll on the socket cannot see them; that thread's wake() brings this
// loop round. The top bit of response_type marks events sent by another client and is masked off.
void X11HotkeyBackend::run() {
    pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (!stopping_) {
        // Drain everything already read (also events read by a request check on another thread).
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            const auto type = event->response_type & 0x7f;
            if (type == XCB_KEY_PRESS) {
                const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
                onKeyPress(press->detail, press->state, press->time);
            } else if (type == XCB_KEY_RELEASE) {
                const auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
                lastReleaseKeycode_ = release->detail;
                lastReleaseTime_ = release->time;
            } else if (type == XCB_MAPPING_NOTIFY) {
                // Keymap changed: keycodes of new grabs are looked up afresh.
                MutexLock lock(mutex_);
                // Existing grabs keep the keycodes they were made with; only later registrations
                // use the new table.
                xcb_key_symbols_free(symbols_);
                symbols_ = xcb_key_symbols_alloc(connection_);
            }
            std::free(event);
        }
        // A broken connection ends the thread; unavailableReason then reports the loss.
        if (xcb_connection_has_error(connection_) != 0) {
            connected_ = false;
            return;
        }
        // No timeout: the thread sleeps until the server sends something or wake() is called, and
        // EINTR simply repeats the loop.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // One read resets the eventfd counter, so several wakes cost a single pass.
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(wakeFd_, &count, sizeof count);
        }
    }
}

} // namespace quon
