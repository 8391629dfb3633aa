// screen_probe: answers questions about an X display and sends synthetic input to it, for the user-level
// benchmarks (tests/bench/user/). It reads one command a line on stdin and answers one line on stdout:
//   find-window <pid>                     window <xid> <x> <y> <w> <h> | none   (largest mapped top-level window
//                                         whose _NET_WM_PID is pid, in root coordinates)
//   focus <xid>                           ok   (raise, input focus, pointer to its centre)
//   key <keysym-name>                     ok   (XTest press and release)
//   type <text>                           ok   (each character of the rest of the line as its key)
//   click <x> <y>                         ok   (pointer move and button 1)
//   colour <x> <y>                        rgb <r> <g> <b>
//   wait-stable <x> <y> <w> <h> <quiet_ms> <timeout_ms>   stable <ms> | timeout
//   probe-key <keysym> <x> <y> <w> <h> <timeout_ms>       changed <us> | timeout
//   probe-click <cx> <cy> <x> <y> <w> <h> <timeout_ms>    changed <us> | timeout
//   probe-key-colour <keysym> <r> <g> <b> <tol> <timeout_ms> <x1> <y1> [<x2> <y2> ...]   colour <us> | timeout
//   save <path> <x> <y> <w> <h>           ok   (the region as a binary PPM, to look at when a probe goes wrong)
// Probe times run from just before the synthetic press is sent (CLOCK_MONOTONIC) to the first poll that sees the
// change. A poll is one XShmGetImage of the region (or of one pixel per point), then a 250 us sleep: short enough
// that the poll period stays well under a frame (16.7 ms), long enough to leave the X server its time.
// Errors answer "error <text>" and the program goes on; it exits at the end of its input.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC on Linux
constexpr auto kPollPause = std::chrono::microseconds(250);

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

struct XFreeDeleter {
  void operator()(void* data) const {
    if (data) XFree(data);
  }
};

// A shared-memory image of a fixed size, taken from the root window at any position.
class ShmImage {
 public:
  static std::expected<std::unique_ptr<ShmImage>, std::string> create(Display* display, int width, int height) {
    auto image = std::unique_ptr<ShmImage>(new ShmImage(display));
    const int screen = DefaultScreen(display);
    image->image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                    nullptr, &image->info_, width, height);
    if (!image->image_) return std::unexpected("XShmCreateImage failed");
    image->info_.shmid = shmget(IPC_PRIVATE, image->image_->bytes_per_line * height, IPC_CREAT | 0600);
    if (image->info_.shmid < 0) return std::unexpected("shmget failed");
    image->info_.shmaddr = image->image_->data = static_cast<char*>(shmat(image->info_.shmid, nullptr, 0));
    // Removed now: the segment lives until both sides detach, and nothing is left behind if this process dies.
    shmctl(image->info_.shmid, IPC_RMID, nullptr);
    if (image->info_.shmaddr == reinterpret_cast<char*>(-1)) {
      image->info_.shmaddr = image->image_->data = nullptr;
      return std::unexpected("shmat failed");
    }
    image->info_.readOnly = False;
    if (!XShmAttach(display, &image->info_)) return std::unexpected("XShmAttach failed");
    image->attached_ = true;
    return image;
  }

  ~ShmImage() {
    if (attached_) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
    if (image_) {
      image_->data = nullptr;  // not malloc'd: XDestroyImage must not free it
      XDestroyImage(image_);
    }
  }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  bool grab(int x, int y) { return XShmGetImage(display_, DefaultRootWindow(display_), image_, x, y, AllPlanes); }
  std::size_t size() const { return static_cast<std::size_t>(image_->bytes_per_line) * image_->height; }
  const char* data() const { return image_->data; }
  XImage* image() const { return image_; }

 private:
  explicit ShmImage(Display* display) : display_(display) {}
  Display* display_;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

struct Rgb {
  int r, g, b;
};

int channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const unsigned long value = (pixel & mask) >> shift;
  const unsigned long max = mask >> shift;
  return static_cast<int>(value * 255 / max);
}

Rgb rgb_at(XImage* image, int x, int y) {
  const unsigned long pixel = XGetPixel(image, x, y);
  return {channel(pixel, image->red_mask), channel(pixel, image->green_mask), channel(pixel, image->blue_mask)};
}

struct Region {
  int x, y, w, h;
};

class Probe {
 public:
  explicit Probe(DisplayHandle display) : display_(std::move(display)), d_(display_.get()) {}

  std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command.empty()) return "error empty command";
    if (command == "find-window") return find_window(in);
    if (command == "focus") return focus(in);
    if (command == "key") return key(in);
    if (command == "type") return type(line.size() > 5 ? line.substr(5) : "");
    if (command == "click") return click(in);
    if (command == "colour") return colour(in);
    if (command == "wait-stable") return wait_stable(in);
    if (command == "probe-key") return probe_key(in);
    if (command == "probe-click") return probe_click(in);
    if (command == "probe-key-colour") return probe_key_colour(in);
    if (command == "save") return save(in);
    return "error unknown command " + command;
  }

 private:
  // --- windows ---

  std::optional<unsigned long> window_pid(Window window) {
    const Atom pid_atom = XInternAtom(d_, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(d_, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &raw) !=
        Success)
      return std::nullopt;
    std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
    if (type != XA_CARDINAL || format != 32 || count != 1) return std::nullopt;
    return *reinterpret_cast<unsigned long*>(data.get());
  }

  std::string find_window(std::istringstream& in) {
    unsigned long pid = 0;
    if (!(in >> pid)) return "error usage: find-window <pid>";
    Window root_return = 0, parent = 0, *children_raw = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root_return, &parent, &children_raw, &count)) return "none";
    std::unique_ptr<Window, XFreeDeleter> children(children_raw);
    Window best = 0;
    long best_area = 0;
    Region best_region{};
    for (unsigned int i = 0; i < count; ++i) {
      const Window window = children.get()[i];
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(d_, window, &attributes) || attributes.map_state != IsViewable) continue;
      if (window_pid(window) != pid) continue;
      const long area = static_cast<long>(attributes.width) * attributes.height;
      if (area <= best_area) continue;
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(d_, window, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
      best = window, best_area = area, best_region = {x, y, attributes.width, attributes.height};
    }
    if (!best) return "none";
    std::ostringstream out;
    out << "window " << best << ' ' << best_region.x << ' ' << best_region.y << ' ' << best_region.w << ' '
        << best_region.h;
    return out.str();
  }

  std::string focus(std::istringstream& in) {
    unsigned long window = 0;
    if (!(in >> window)) return "error usage: focus <xid>";
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d_, window, &attributes)) return "error no such window";
    XRaiseWindow(d_, window);
    XSetInputFocus(d_, window, RevertToParent, CurrentTime);
    XWarpPointer(d_, None, window, 0, 0, 0, 0, attributes.width / 2, attributes.height / 2);
    XSync(d_, False);
    return "ok";
  }

  // --- input ---

  struct KeyStroke {
    KeyCode code;
    bool shift;
  };

  std::expected<KeyStroke, std::string> stroke_for(KeySym keysym) {
    const KeyCode code = XKeysymToKeycode(d_, keysym);
    if (!code) return std::unexpected("no key for keysym " + std::to_string(keysym));
    const bool plain = XkbKeycodeToKeysym(d_, code, 0, 0) == keysym;
    return KeyStroke{code, !plain && XkbKeycodeToKeysym(d_, code, 0, 1) == keysym};
  }

  std::expected<KeyStroke, std::string> stroke_named(const std::string& name) {
    const KeySym keysym = XStringToKeysym(name.c_str());
    if (keysym == NoSymbol) return std::unexpected("unknown keysym " + name);
    return stroke_for(keysym);
  }

  void send(const KeyStroke& stroke) {
    const KeyCode shift = XKeysymToKeycode(d_, XK_Shift_L);
    if (stroke.shift) XTestFakeKeyEvent(d_, shift, True, CurrentTime);
    XTestFakeKeyEvent(d_, stroke.code, True, CurrentTime);
    XTestFakeKeyEvent(d_, stroke.code, False, CurrentTime);
    if (stroke.shift) XTestFakeKeyEvent(d_, shift, False, CurrentTime);
    XFlush(d_);
  }

  std::string key(std::istringstream& in) {
    std::string name;
    if (!(in >> name)) return "error usage: key <keysym-name>";
    auto stroke = stroke_named(name);
    if (!stroke) return "error " + stroke.error();
    send(*stroke);
    XSync(d_, False);
    return "ok";
  }

  std::string type(const std::string& text) {
    for (unsigned char c : text) {
      KeySym keysym = c;  // printable ASCII characters are their own keysyms
      if (c == '\t') keysym = XK_Tab;
      if (c < 0x20 && c != '\t') return "error only printable ASCII and tabs can be typed";
      auto stroke = stroke_for(keysym);
      if (!stroke) return "error " + stroke.error();
      send(*stroke);
      XSync(d_, False);  // one key at a time, as a person would: a burst can reach the program out of order
    }
    return "ok";
  }

  void press_button_at(int x, int y) {
    XTestFakeMotionEvent(d_, DefaultScreen(d_), x, y, CurrentTime);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XFlush(d_);
  }

  std::string click(std::istringstream& in) {
    int x = 0, y = 0;
    if (!(in >> x >> y)) return "error usage: click <x> <y>";
    press_button_at(x, y);
    XSync(d_, False);
    return "ok";
  }

  // --- pixels ---

  std::expected<ShmImage*, std::string> region_image(int w, int h) {
    const int screen_w = DisplayWidth(d_, DefaultScreen(d_)), screen_h = DisplayHeight(d_, DefaultScreen(d_));
    if (w <= 0 || h <= 0 || w > screen_w || h > screen_h) return std::unexpected("region size out of the screen");
    if (!image_ || image_->image()->width != w || image_->image()->height != h) {
      image_.reset();
      auto created = ShmImage::create(d_, w, h);
      if (!created) return std::unexpected(created.error());
      image_ = std::move(*created);
    }
    return image_.get();
  }

  bool in_screen(const Region& r) {
    return r.x >= 0 && r.y >= 0 && r.x + r.w <= DisplayWidth(d_, DefaultScreen(d_)) &&
           r.y + r.h <= DisplayHeight(d_, DefaultScreen(d_));
  }

  std::string colour(std::istringstream& in) {
    int x = 0, y = 0;
    if (!(in >> x >> y)) return "error usage: colour <x> <y>";
    if (!in_screen({x, y, 1, 1})) return "error point out of the screen";
    auto pixel = region_image(1, 1);
    if (!pixel) return "error " + pixel.error();
    if (!(*pixel)->grab(x, y)) return "error XShmGetImage failed";
    const Rgb c = rgb_at((*pixel)->image(), 0, 0);
    return "rgb " + std::to_string(c.r) + ' ' + std::to_string(c.g) + ' ' + std::to_string(c.b);
  }

  std::string wait_stable(std::istringstream& in) {
    Region r{};
    long quiet_ms = 0, timeout_ms = 0;
    if (!(in >> r.x >> r.y >> r.w >> r.h >> quiet_ms >> timeout_ms))
      return "error usage: wait-stable <x> <y> <w> <h> <quiet_ms> <timeout_ms>";
    if (!in_screen(r)) return "error region out of the screen";
    auto image = region_image(r.w, r.h);
    if (!image) return "error " + image.error();
    const auto started = Clock::now();
    std::vector<char> last;
    auto last_change = started;
    while (Clock::now() - started < std::chrono::milliseconds(timeout_ms)) {
      if (!(*image)->grab(r.x, r.y)) return "error XShmGetImage failed";
      const char* data = (*image)->data();
      if (last.empty() || std::memcmp(last.data(), data, last.size()) != 0) {
        last.assign(data, data + (*image)->size());
        last_change = Clock::now();
      } else if (Clock::now() - last_change >= std::chrono::milliseconds(quiet_ms)) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        return "stable " + std::to_string(ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return "timeout";
  }

  // Takes the region, runs `act`, polls until a pixel of the region differs.
  template <typename Act>
  std::string probe_change(const Region& r, long timeout_ms, Act act) {
    if (!in_screen(r)) return "error region out of the screen";
    auto image = region_image(r.w, r.h);
    if (!image) return "error " + image.error();
    if (!(*image)->grab(r.x, r.y)) return "error XShmGetImage failed";
    const std::vector<char> before((*image)->data(), (*image)->data() + (*image)->size());
    const auto started = Clock::now();
    act();
    const auto deadline = started + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
      if (!(*image)->grab(r.x, r.y)) return "error XShmGetImage failed";
      if (std::memcmp(before.data(), (*image)->data(), before.size()) != 0) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
        return "changed " + std::to_string(us);
      }
      std::this_thread::sleep_for(kPollPause);
    }
    return "timeout";
  }

  std::string probe_key(std::istringstream& in) {
    std::string name;
    Region r{};
    long timeout_ms = 0;
    if (!(in >> name >> r.x >> r.y >> r.w >> r.h >> timeout_ms))
      return "error usage: probe-key <keysym> <x> <y> <w> <h> <timeout_ms>";
    auto stroke = stroke_named(name);
    if (!stroke) return "error " + stroke.error();
    return probe_change(r, timeout_ms, [&] { send(*stroke); });
  }

  std::string probe_click(std::istringstream& in) {
    int cx = 0, cy = 0;
    Region r{};
    long timeout_ms = 0;
    if (!(in >> cx >> cy >> r.x >> r.y >> r.w >> r.h >> timeout_ms))
      return "error usage: probe-click <cx> <cy> <x> <y> <w> <h> <timeout_ms>";
    // The pointer is moved first, untimed: a hover effect is not the click's answer.
    XTestFakeMotionEvent(d_, DefaultScreen(d_), cx, cy, CurrentTime);
    XSync(d_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return probe_change(r, timeout_ms, [&] { press_button_at(cx, cy); });
  }

  std::string probe_key_colour(std::istringstream& in) {
    std::string name;
    Rgb want{};
    int tolerance = 0;
    long timeout_ms = 0;
    if (!(in >> name >> want.r >> want.g >> want.b >> tolerance >> timeout_ms))
      return "error usage: probe-key-colour <keysym> <r> <g> <b> <tol> <timeout_ms> <x1> <y1> [...]";
    std::vector<std::pair<int, int>> points;
    for (int x = 0, y = 0; in >> x >> y;) {
      if (!in_screen({x, y, 1, 1})) return "error point out of the screen";
      points.emplace_back(x, y);
    }
    if (points.empty()) return "error no points";
    auto stroke = stroke_named(name);
    if (!stroke) return "error " + stroke.error();
    auto pixel = region_image(1, 1);
    if (!pixel) return "error " + pixel.error();
    auto matches = [&](int x, int y) {
      if (!(*pixel)->grab(x, y)) return false;
      const Rgb c = rgb_at((*pixel)->image(), 0, 0);
      return std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance &&
             std::abs(c.b - want.b) <= tolerance;
    };
    const auto started = Clock::now();
    send(*stroke);
    const auto deadline = started + std::chrono::milliseconds(timeout_ms);
    // The points that already match are not looked at again: the end marker, once drawn, stays.
    std::vector<bool> seen(points.size(), false);
    while (Clock::now() < deadline) {
      bool all = true;
      for (std::size_t i = 0; i < points.size(); ++i) {
        if (!seen[i]) seen[i] = matches(points[i].first, points[i].second);
        all = all && seen[i];
        if (!all) break;
      }
      if (all) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
        return "colour " + std::to_string(us);
      }
      std::this_thread::sleep_for(kPollPause);
    }
    return "timeout";
  }

  std::string save(std::istringstream& in) {
    std::string path;
    Region r{};
    if (!(in >> path >> r.x >> r.y >> r.w >> r.h)) return "error usage: save <path> <x> <y> <w> <h>";
    if (!in_screen(r)) return "error region out of the screen";
    auto image = region_image(r.w, r.h);
    if (!image) return "error " + image.error();
    if (!(*image)->grab(r.x, r.y)) return "error XShmGetImage failed";
    std::ofstream out(path, std::ios::binary);
    if (!out) return "error cannot write " + path;
    out << "P6\n" << r.w << ' ' << r.h << "\n255\n";
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x) {
        const Rgb c = rgb_at((*image)->image(), x, y);
        out.put(static_cast<char>(c.r)).put(static_cast<char>(c.g)).put(static_cast<char>(c.b));
      }
    return out ? "ok" : "error write failed";
  }

  DisplayHandle display_;
  Display* d_;
  std::unique_ptr<ShmImage> image_;
};

}  // namespace

int main() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the driver that reads its answers
  DisplayHandle display(XOpenDisplay(nullptr));
  if (!display) {
    std::fputs("screen_probe: cannot open the display (DISPLAY)\n", stderr);
    return 2;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
    std::fputs("screen_probe: the display has no XTest extension\n", stderr);
    return 2;
  }
  if (!XShmQueryExtension(display.get())) {
    std::fputs("screen_probe: the display has no MIT-SHM extension\n", stderr);
    return 2;
  }
  // A protocol error (a window that went away) is answered as an error line by the command, not a process exit.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Probe probe(std::move(display));
  for (std::string line; std::getline(std::cin, line);) {
    std::cout << probe.run(line) << std::endl;  // endl flushes: the driver waits for each answer
  }
  return 0;
}
