// The live view's loop: one poll over the keys, the signals and the time of the next look at the
// collector's newest instant; the report read again when a new minute lands or a key asks, drawn
// in one write per frame.
#include "cli/watch.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "cli/live_report.h"
#include "cli/output.h"
#include "cli/presentation.h"
#include "cli/report_steps.h"
#include "cli/signals.h"
#include "cli/terminal.h"
#include "cli/watch_view.h"

namespace tessaro::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How long a lone Escape waits for the rest of a sequence.
constexpr std::chrono::milliseconds kEscapeWait{50};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

core::RunError write_failed(int error) {
  return core::RunError::plain(std::string("write error: ") + std::strerror(error));
}

// What the loop owes the screen after the events it handled.
struct Owed {
  bool read = false;    // the report, read again
  bool moved = false;   // ... for a new minute of the same settings
  bool render = false;  // the table at another width
  bool draw = false;    // the frame
};

class TerminalView {
 public:
  TerminalView(const Cli& cli, LiveReport& live, TerminalSession& terminal, SignalPipe& signals, ViewSettings settings,
               bool summary)
      : signals_(signals),
        cli_(cli),
        live_(live),
        terminal_(terminal),
        keys_(terminal.keys()),
        view_(std::move(settings), summary),
        size_(terminal.size()),
        color_(use_color(cli.color, true, std::getenv("NO_COLOR"))) {}

  core::RunResult<RunOutcome> run() {
    SignalPipe& signals = signals_;
    auto newest = live_.newest();
    if (!newest) return std::unexpected(newest.error());
    newest_ = *newest;
    view_.newest(newest_);
    Owed owed{.read = true};
    std::uint32_t frames = 0;
    auto next_look = Clock::now() + std::chrono::seconds(cli_.interval);
    for (;;) {
      if (owed.read || owed.render) {
        auto shown = show(owed.moved);
        if (!shown) return std::unexpected(shown.error());
        if (owed.read && (frames == 0 || owed.moved)) ++frames;
        owed.draw = true;
      }
      if (owed.draw) {
        if (auto w = draw(); !w) return std::unexpected(write_failed(w.error()));
      }
      if (cli_.count && frames >= *cli_.count) return std::string();
      owed = {};
      const auto wait = keys_.pending()
                            ? kEscapeWait
                            : std::chrono::duration_cast<std::chrono::milliseconds>(next_look - Clock::now());
      std::array<pollfd, 2> fds{{{signals.fd(), POLLIN, 0}, {terminal_.in(), POLLIN, 0}}};
      const int ready = ::poll(fds.data(), terminal_.reads_keys() && keys_open_ ? 2 : 1,
                               static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
      if (ready > 0 && (fds[0].revents & POLLIN) != 0)
        for (const int s : signals.take()) signal(s, owed);
      if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (keys(owed) == Next::Quit) return std::string();
      } else if (ready == 0 && keys_.pending()) {
        for (const Key& k : keys_.flush())
          if (key(k, owed) == Next::Quit) return std::string();
      }
      if (Clock::now() >= next_look) {
        next_look = Clock::now() + std::chrono::seconds(cli_.interval);
        if (auto looked = look(owed); !looked) return std::unexpected(looked.error());
      }
    }
  }

 private:
  core::RunResult<void> show(bool moved) {
    const std::int64_t now = now_seconds();
    const std::size_t width = size_.columns > kGutter ? size_.columns - kGutter : 1;
    auto table = live_.table(view_.settings(), view_.window_end(now), now, width, color_);
    if (!table) return std::unexpected(table.error());
    view_.table(std::move(*table), moved);
    return {};
  }

  std::expected<void, int> draw() {
    const FrameParts parts = view_.parts(now_seconds(), size_, color_);
    return write_all(terminal_.out(), frame_text(view_.table(), parts, terminal_.screen(), size_));
  }

  std::size_t page_rows() const {
    return body_rows(view_.table(), view_.parts(now_seconds(), size_, color_), size_.rows);
  }

  void signal(int s, Owed& owed) {
    if (ends_the_view(s)) {
      terminal_.leave();
      SignalPipe::die_by(s);
    }
    if (s == SIGWINCH) {
      size_ = terminal_.size();
      owed.render = true;
    } else if (s == SIGTSTP) {
      terminal_.leave();
      SignalPipe::stop_process();
      terminal_.resume();
      owed.draw = true;
    } else if (s == SIGCONT) {
      terminal_.resume();  // stopped by a signal it could not see: its modes may be gone
      size_ = terminal_.size();
      owed.render = true;
    }
  }

  Next key(const Key& k, Owed& owed) {
    if (k.kind == KeyKind::SyncReport && (k.value == 1 || k.value == 2)) terminal_.sync_reported();
    const Next next = view_.key(k, page_rows());
    if (next == Next::Reread) owed.read = true;
    if (next == Next::Redraw) owed.draw = true;
    return next;
  }

  Next keys(Owed& owed) {
    std::array<char, 256> bytes;
    const ssize_t n = ::read(terminal_.in(), bytes.data(), bytes.size());
    if (n <= 0) {
      keys_open_ = false;  // the keyboard is gone; the view goes on until a signal ends it
      return Next::Nothing;
    }
    for (const Key& k : keys_.feed(std::string_view(bytes.data(), static_cast<std::size_t>(n))))
      if (key(k, owed) == Next::Quit) return Next::Quit;
    return Next::Nothing;
  }

  // One look at the collector's newest instant: a new minute is read when the view follows it;
  // the header's age is drawn again either way.
  core::RunResult<void> look(Owed& owed) {
    auto newest = live_.newest();
    if (!newest) return std::unexpected(newest.error());
    owed.draw = true;
    if (*newest == newest_) return {};
    newest_ = *newest;
    view_.newest(newest_);
    live_.new_minute();
    if (view_.follows()) {
      owed.read = true;
      owed.moved = true;
    }
    return {};
  }

  SignalPipe& signals_;
  const Cli& cli_;
  LiveReport& live_;
  TerminalSession& terminal_;
  KeyReader keys_;
  LiveView view_;
  ScreenSize size_;
  bool color_;
  bool keys_open_ = true;
  std::optional<std::int64_t> newest_;
};

// Not a terminal: a frame when the view starts and one per new minute, each after a line with
// its time; nothing moves a cursor, so the output is a record.
core::RunResult<RunOutcome> plain_view(const Cli& cli, LiveReport& live, const ViewSettings& settings) {
  std::optional<std::int64_t> shown;
  for (std::uint32_t frames = 0;; std::this_thread::sleep_for(std::chrono::seconds(cli.interval))) {
    auto newest = live.newest();
    if (!newest) return std::unexpected(newest.error());
    if (frames > 0 && *newest == shown) continue;
    if (frames > 0) live.new_minute();
    shown = *newest;
    const std::int64_t now = now_seconds();
    auto text = live.text(settings, shown ? *shown + 1 : now, now);
    if (!text) return std::unexpected(text.error());
    if (auto w = write_all(STDOUT_FILENO, plain_frame_line(live.local_text(now)) + *text); !w)
      return std::unexpected(write_failed(w.error()));
    if (cli.count && ++frames >= *cli.count) return std::string();
    frames = std::max<std::uint32_t>(frames, 1);
  }
}

}  // namespace

core::RunResult<RunOutcome> watch(const Cli& cli, const db::Evaluation& how) {
  const TimeContext clock;
  auto asked = request_report(cli, clock.now());
  if (!asked) return std::unexpected(asked.error());
  if (auto* refusal = std::get_if<Refusal>(&*asked)) return std::move(*refusal);
  if (auto* misuse = std::get_if<Misuse>(&*asked)) return std::move(*misuse);
  const ReportRequest& request = std::get<ReportRequest>(*asked);
  const bool summary = !std::holds_alternative<SingleAccount>(request.scope);

  // The window's length; it ends after the newest minute the collector wrote.
  const auto length = parse_duration(cli.period.value_or(summary ? std::string(kDefaultPeriod) : "1h"));
  if (!length) return std::unexpected(length.error());

  auto opened = open_source(request, cli.server_id, clock.now());
  if (!opened) return std::unexpected(opened.error());
  if (auto* refusal = std::get_if<Refusal>(&*opened)) return std::move(*refusal);
  ReportSource& source = std::get<ReportSource>(*opened);

  const auto zone = clock.zone();
  LiveReport live(cli, request, source, how, zone ? *zone : nullptr);
  const ViewSettings settings{.order_by = cli.order_by,
                              .by_fault = cli.by_fault,
                              .percentage = cli.percentage,
                              .window = *length,
                              .filter = {},
                              .account = std::nullopt};
  // The signals are caught before the terminal is taken: one that comes between finds it given back.
  auto signals = std::make_optional<SignalPipe>();
  auto terminal = TerminalSession::open(STDIN_FILENO, STDOUT_FILENO);
  if (!terminal) {
    signals.reset();  // a pipe's reader that goes away, or ^C, end it as they end a run
    return plain_view(cli, live, settings);
  }
  return TerminalView(cli, live, *terminal, *signals, settings, summary).run();
}

}  // namespace tessaro::cli
