#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>
#include <type_traits>

#include "core/error.h"
#include "platform/input/input_facility.h"
#include "platform/input/x11_error_trap.h"
#include "platform/input/x11_keyboard.h"

namespace vvd {
namespace {

static_assert(std::is_same_v<::KeySym, x11::KeySym>);

// The pointer's place on the root window and the modifier and button mask.
struct PointerState {
    int x = 0;
    int y = 0;
    unsigned mask = 0;
};

PointerState query_pointer(Display* display, const char* failure) {
    x11::ErrorTrap trap(display);
    Window root = 0, child = 0;
    int child_x = 0, child_y = 0;
    PointerState state;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &state.x, &state.y, &child_x,
                  &child_y, &state.mask);
    trap.check(failure);
    return state;
}

class XlibKeyboardOps : public x11::KeyboardOps {
  public:
    explicit XlibKeyboardOps(Display* display)
        : display_(display),
          wm_protocols_(XInternAtom(display, "WM_PROTOCOLS", False)),
          ping_(XInternAtom(display, "_NET_WM_PING", False)) {}

    x11::Keymap keymap() override {
        x11::ErrorTrap trap(display_);
        int min_keycode = 0;
        int max_keycode = 0;
        XDisplayKeycodes(display_, &min_keycode, &max_keycode);
        int per_keycode = 0;
        const int count = max_keycode - min_keycode + 1;
        ::KeySym* syms =
            XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode), count, &per_keycode);
        trap.check("Cannot read the keyboard mapping");
        if (syms == nullptr || per_keycode < 1) {
            if (syms != nullptr) XFree(syms);
            throw Error("Cannot read the keyboard mapping");
        }
        x11::Keymap map{min_keycode, per_keycode, {syms, syms + count * per_keycode}};
        XFree(syms);
        return map;
    }

    void change_mapping(int keycode, const std::vector<x11::KeySym>& syms) override {
        x11::ErrorTrap trap(display_);
        std::vector<::KeySym> copy(syms.begin(), syms.end());
        XChangeKeyboardMapping(display_, keycode, static_cast<int>(copy.size()), copy.data(), 1);
        trap.check("Cannot change the keyboard mapping");
    }

    void key(int keycode, bool down) override {
        x11::ErrorTrap trap(display_);
        XTestFakeKeyEvent(display_, static_cast<unsigned>(keycode), down ? True : False,
                          CurrentTime);
        trap.check("Cannot send a key");
    }

    bool shift_down() override {
        return (query_pointer(display_, "Cannot read the keyboard state").mask & ShiftMask) != 0;
    }

    std::pair<x11::KeySym, x11::KeySym> convert_case(x11::KeySym sym) override {
        ::KeySym lower = 0, upper = 0;
        XConvertCase(sym, &lower, &upper);
        return {lower, upper};
    }

    Clock::time_point now() override { return Clock::now(); }

    void wait(std::chrono::milliseconds duration) override {
        XFlush(display_);
        std::this_thread::sleep_for(duration);
    }

    // _NET_WM_PING: the client sends the message back to the root window once it has handled
    // it, and so every event the server sent it before. The server handles this connection's
    // requests in order and delivers the fake key events of a request before it reads the next.
    bool ask_client() override {
        x11::ErrorTrap trap(display_);
        Window root = DefaultRootWindow(display_);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        Window target = focus == None || focus == PointerRoot ? None : answering_window(focus);
        try {
            trap.check("Cannot find the window with the keyboard focus");
        } catch (const Error&) {
            return false;  // the window went meanwhile: nobody to ask
        }
        if (target == None) return false;
        // The last question went unanswered, also since the keyboard's limit: never again.
        if (asked_ != None && !client_answered()) silent_.insert(asked_);
        if (silent_.count(target) != 0) return false;
        asked_ = target;
        if (!listening_) {
            // Only the notices that a client sends to the root come here; others are dropped.
            // Answers go to the root with the mask of either kind of notice (Qt: structure,
            // others: substructure), and a client gets an answer only for a mask it selected.
            XSelectInput(display_, root, SubstructureNotifyMask | StructureNotifyMask);
            listening_ = true;
        }
        XEvent ping{};
        ping.xclient.type = ClientMessage;
        ping.xclient.window = target;
        ping.xclient.message_type = wm_protocols_;
        ping.xclient.format = 32;
        ping.xclient.data.l[0] = static_cast<long>(ping_);
        ping.xclient.data.l[1] = ++question_;  // the time field, given back unchanged
        ping.xclient.data.l[2] = static_cast<long>(target);
        XSendEvent(display_, target, False, NoEventMask, &ping);
        trap.check("Cannot ask the focused window");
        answered_ = false;
        return true;
    }

    bool client_answered() override {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == ClientMessage && event.xclient.message_type == wm_protocols_ &&
                static_cast<Atom>(event.xclient.data.l[0]) == ping_ &&
                event.xclient.data.l[1] == question_) {
                answered_ = true;
            }
        }
        return answered_;
    }

  private:
    // The focus window or its nearest ancestor that takes _NET_WM_PING. Some toolkits answer
    // without saying so (Tk), so failing that the application's top-level window is asked:
    // the one the window manager marked with WM_STATE, else the child of the root.
    Window answering_window(Window window) {
        Window root = DefaultRootWindow(display_);
        Window managed = None;
        Window top = None;
        while (window != None && window != root) {
            Atom* protocols = nullptr;
            int count = 0;
            if (XGetWMProtocols(display_, window, &protocols, &count) != 0) {
                bool pings = std::find(protocols, protocols + count, ping_) != protocols + count;
                XFree(protocols);
                if (pings) return window;
            }
            if (managed == None && has_wm_state(window)) managed = window;
            top = window;
            Window parent = None, tree_root = None;
            Window* children = nullptr;
            unsigned n = 0;
            if (XQueryTree(display_, window, &tree_root, &parent, &children, &n) == 0) break;
            if (children != nullptr) XFree(children);
            window = parent;
        }
        return managed != None ? managed : top;
    }

    bool has_wm_state(Window window) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window, wm_state_, 0, 0, False, AnyPropertyType, &type,
                           &format, &items, &after, &data);
        if (data != nullptr) XFree(data);
        return type != None;
    }

    Display* display_;
    Atom wm_protocols_;
    Atom ping_;
    Atom wm_state_ = XInternAtom(display_, "WM_STATE", False);
    bool listening_ = false;
    long question_ = 0;
    Window asked_ = None;
    bool answered_ = false;
    std::set<Window> silent_;  // windows that left a question unanswered
};

class XlibPointer : public PointerController {
  public:
    explicit XlibPointer(Display* display) : display_(display) {}

    Point position() override {
        PointerState state = query_pointer(display_, "Cannot read the pointer position");
        return {state.x, state.y};
    }

    void move_to(Point point) override {
        x11::ErrorTrap trap(display_);
        XTestFakeMotionEvent(display_, DefaultScreen(display_), point.x, point.y, CurrentTime);
        trap.check("Cannot move the pointer");
    }

    void press(Button button) override { send(button_number(button), true); }
    void release(Button button) override { send(button_number(button), false); }

    // Wheel steps are clicks of buttons 4 (up), 5 (down), 6 (left) and 7 (right).
    void scroll(int dx, int dy) override {
        x11::ErrorTrap trap(display_);
        auto clicks = [&](unsigned button, int count) {
            for (int i = 0; i < count; ++i) {
                XTestFakeButtonEvent(display_, button, True, CurrentTime);
                XTestFakeButtonEvent(display_, button, False, CurrentTime);
            }
        };
        clicks(dy > 0 ? 4 : 5, std::abs(dy));
        clicks(dx > 0 ? 7 : 6, std::abs(dx));
        trap.check("Cannot scroll");
    }

  private:
    static unsigned button_number(Button button) {
        switch (button) {
            case Button::left:
                return 1;
            case Button::middle:
                return 2;
            case Button::right:
                return 3;
        }
        return 1;
    }

    void send(unsigned button, bool down) {
        x11::ErrorTrap trap(display_);
        XTestFakeButtonEvent(display_, button, down ? True : False, CurrentTime);
        trap.check(down ? "Cannot press a pointer button" : "Cannot release a pointer button");
    }

    Display* display_;
};

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// One connection of its own, so that the session's injection never waits behind others.
class X11InputFacility : public InputFacility {
  public:
    explicit X11InputFacility(std::unique_ptr<Display, DisplayCloser> display)
        : display_(std::move(display)),
          ops_(display_.get()),
          keyboard_(ops_),
          pointer_(display_.get()) {}

    KeyboardController& keyboard() override { return keyboard_; }
    PointerController& pointer() override { return pointer_; }

  private:
    // Destroyed last to first: the keyboard lets go of its keys while the display is open.
    std::unique_ptr<Display, DisplayCloser> display_;
    XlibKeyboardOps ops_;
    x11::Keyboard keyboard_;
    XlibPointer pointer_;
};

}  // namespace

std::unique_ptr<InputFacility> make_input_facility() {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) throw Error("Cannot open display");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
        throw Error("Input injection is unavailable: the display has no XTEST extension");
    }
    return std::make_unique<X11InputFacility>(std::move(display));
}

}  // namespace vvd
