/*
 * Starts a program on a new pseudo-terminal and wraps the pair in a session. The path runs from
 * name resolution through a check of the command, opening and setting up the master, and
 * duplicating it, to starting the child and adopting its pid twice. The session's three
 * descriptors share one open file description, and its two process handles name the same child, so
 * input, output, resizing, waiting and killing can go on side by side under separate locks. Size
 * and input mode are set before the child starts, and a failure at any step comes back as a
 * TerminalError.
 */
#include "mox/term/pty.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "mox/platform/debug_quote.hpp"
#include "mox/platform/process_tree.hpp"
#include "mox/term/winprog.hpp"
#include "terminal_child.hpp"

namespace mox::term::pty {
namespace {

using platform::IoError;
using platform::UniqueFd;

template <class T>
using TerminalResult = std::expected<T, TerminalError>;

// Reads errno, so it has to be called straight after the failed step, before anything else can
// change it.
TerminalError open_error(std::string_view step) {
  return TerminalError{TerminalError::Open{IoError::from_errno(errno, step).message}};
}

[[nodiscard]] TerminalResult<UniqueFd> duplicate(int fd) {
  // The copy is close-on-exec from the start, leaving no gap in which a program started by another
  // thread could inherit it.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return std::unexpected(TerminalError{TerminalError::Io{IoError::from_errno(errno, "dup")}});
  return UniqueFd(copy);
}

winsize to_winsize(PtySize size) {
  return winsize{size.rows, size.cols, size.pixel_width, size.pixel_height};
}

struct OpenedPty {
  UniqueFd master;
  std::string slave_path;
};

// Set through the master, before the child opens its side: the child finds
// the mode in place from its first read.
[[nodiscard]] TerminalResult<void> pass_input_as_written(int master) {
  termios mode{};
  if (::tcgetattr(master, &mode) != 0) return std::unexpected(open_error("read the modes"));
  // Without ICANON input is no longer gathered into lines, without ISIG byte 0x03 arrives as data
  // instead of raising SIGINT, and without IEXTEN Ctrl-V is not swallowed as a quoting key. ECHO
  // and the output flags are left alone.
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG | IEXTEN);
  // Left on, these would alter or swallow bytes: ICRNL turns 0x0D into 0x0A, IXON takes 0x13 as a
  // request to stop output, and ISTRIP clears the eighth bit.
  mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | IUCLC);
  // A read by the child returns as soon as one byte is there, with no timer.
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (::tcsetattr(master, TCSANOW, &mode) != 0)
    return std::unexpected(open_error("set the input mode"));
  return {};
}

// A master that the child side can open by path; reads and writes on it never
// block (the reader and the input writer wait in poll instead).
[[nodiscard]] TerminalResult<OpenedPty> open_pty(PtySize size, InputMode input) {
  // O_NOCTTY keeps this terminal from becoming our own controlling terminal.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(open_error("posix_openpt"));
  if (::grantpt(master.get()) != 0) return std::unexpected(open_error("grantpt"));
  if (::unlockpt(master.get()) != 0) return std::unexpected(open_error("unlockpt"));
  std::array<char, 128> name{};
  // ptsname_r returns its error number, which goes into errno because open_error looks there.
  if (const int rc = ::ptsname_r(master.get(), name.data(), name.size()); rc != 0) {
    errno = rc;
    return std::unexpected(open_error("ptsname"));
  }
  const winsize ws = to_winsize(size);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0)
    return std::unexpected(open_error("set the size"));
  if (input == InputMode::Raw) {
    if (auto set = pass_input_as_written(master.get()); !set) return std::unexpected(set.error());
  }
  // The flag belongs to the open file description, so the duplicates made later in spawn are
  // non-blocking too.
  if (!platform::set_nonblocking(master.get()))
    return std::unexpected(open_error("set non-blocking"));
  return OpenedPty{std::move(master), std::string(name.data())};
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Text that cannot reach exec intact is refused rather than cut short.
std::optional<std::string> invalid_part(const Command& command) {
  if (has_nul(command.program)) return "the program contains a NUL byte";
  for (const auto& arg : command.args)
    if (has_nul(arg)) return "an argument contains a NUL byte";
  if (command.cwd && has_nul(*command.cwd)) return "the working folder contains a NUL byte";
  // Entries are passed on as "name=value", so a name holding "=" would be split in the wrong
  // place: "A=B" with value "C" would read as A set to "B=C".
  for (const auto& [name, value] : command.env)
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return fmt::format("invalid environment variable name {}", platform::debug_quote(name));
  return std::nullopt;
}

// The child: a session of its own whose first open of the pty makes it the
// controlling terminal, on stdin, stdout and stderr; default signal handling.
[[nodiscard]] TerminalResult<pid_t> start_child(const std::string& path, const Command& command,
                                                const std::string& slave_path) {
  // The file to run and argv[0] may differ: a command "ls" found as "/bin/ls" runs that path but
  // still sees "ls" as its own name.
  terminal_child::Launch launch{path, {command.program}, {}, command.cwd, slave_path};
  launch.argv.insert(launch.argv.end(), command.args.begin(), command.args.end());
  launch.envp = platform::env::to_strings(
      platform::env::with_overrides(platform::env::snapshot(), command.env));
  const terminal_child::Started started = terminal_child::start(std::move(launch));
  if (started.error != 0) {
    std::string what = fmt::format("cannot start {}", platform::debug_quote(command.program));
    if (command.cwd) what += fmt::format(" in {}", platform::debug_quote(*command.cwd));
    return std::unexpected(
        TerminalError{TerminalError::Spawn{IoError::from_errno(started.error, what).message}});
  }
  return started.pid;
}

// Ends and reaps a child we started but could not take hold of.
void discard_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  platform::reap(pid);
}

}  // namespace

PtySize size(std::uint16_t rows, std::uint16_t cols) { return PtySize{rows, cols, 0, 0}; }

// Members are initialised in the order the class declares them, so the pid is read before `child`
// is moved from.
PtySession::PtySession(UniqueFd master, std::shared_ptr<PtyWriter> writer, UniqueFd output,
                       platform::Child child, platform::Child killer)
    : pid_(static_cast<std::uint32_t>(child.pid())),
      writer_(std::move(writer)),
      master_(std::move(master)),
      child_(std::move(child)),
      killer_(std::move(killer)),
      reader_(std::move(output)) {}

std::expected<void, TerminalError> PtySession::write(std::span<const std::uint8_t> bytes) {
  // Takes no session lock: the writer has its own, so a write waiting for a child that does not
  // read leaves resize and kill free.
  if (auto written = writer_->write_all(bytes); !written)
    return std::unexpected(TerminalError{TerminalError::Io{written.error()}});
  return {};
}

std::expected<void, TerminalError> PtySession::resize(PtySize size) {
  platform::LockGuard lock(master_mutex_);
  const winsize ws = to_winsize(size);
  // When the size really changes, the kernel sends SIGWINCH to the terminal's foreground process
  // group.
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0)
    return std::unexpected(TerminalError{TerminalError::Io{IoError::from_errno(errno)}});
  return {};
}

std::expected<UniqueFd, TerminalError> PtySession::take_reader() {
  platform::LockGuard lock(reader_mutex_);
  if (!reader_) return std::unexpected(TerminalError{TerminalError::ReaderTaken{}});
  UniqueFd stream = std::move(*reader_);
  // A moved-from optional still holds a value; without the reset a second call would hand out an
  // emptied descriptor instead of ReaderTaken.
  reader_.reset();
  return stream;
}

void PtySession::kill() {
  // Uses its own handle and lock, since wait() may be holding child_mutex_ for as long as the
  // child lives.
  platform::LockGuard lock(killer_mutex_);
  platform::process::kill_tree(killer_);
}

std::expected<std::uint32_t, TerminalError> PtySession::wait() {
  // Held for the whole wait, so a second caller queues here until the first has its status.
  platform::LockGuard lock(child_mutex_);
  auto status = child_.wait();
  if (!status) return std::unexpected(TerminalError{TerminalError::Io{status.error()}});
  // An exit with code 3 gives 3; an end by signal 9 gives 137.
  return static_cast<std::uint32_t>(status->code_or_signal());
}

std::expected<std::shared_ptr<PtySession>, TerminalError> spawn_in_pty(
    const std::string& program, const std::vector<std::string>& args, PtySize size,
    const std::optional<std::string>& cwd, const std::map<std::string, std::string>& env,
    InputMode input) {
  winprog::WinCommand resolved = winprog::resolve_command(program);
  // With prefix arguments {a} and `args` {b}, the child receives {a, b} after its program name.
  Command command{std::move(resolved.program), std::move(resolved.prefix_args), cwd, {}, input};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env.assign(env.begin(), env.end());
  return spawn(command, size);
}

std::expected<std::shared_ptr<PtySession>, TerminalError> spawn(const Command& command,
                                                                PtySize size) {
  if (auto problem = invalid_part(command))
    return std::unexpected(TerminalError{
        TerminalError::Spawn{IoError{platform::IoErrorKind::InvalidInput, *problem}.message}});
  // A bare name is looked up on PATH only, never in the working folder.
  std::string path = command.program;
  // A program resolved by spawn_in_pty to a path with a slash skips this second search. An
  // unsuccessful search returns the name unchanged, so a name still without a slash means not
  // found and is reported as ENOENT.
  if (path.find('/') == std::string::npos) path = winprog::resolve_command(command.program).program;
  if (path.find('/') == std::string::npos)
    return std::unexpected(TerminalError{TerminalError::Spawn{
        IoError::from_errno(ENOENT,
                            fmt::format("cannot start {}", platform::debug_quote(command.program)))
            .message}});

  auto pty = open_pty(size, command.input);
  if (!pty) return std::unexpected(pty.error());
  // Both duplicates are made before the child exists, so a failure here has no process to clean
  // up; the descriptors close themselves.
  auto output = duplicate(pty->master.get());
  if (!output) return std::unexpected(output.error());
  auto input = duplicate(pty->master.get());
  if (!input) return std::unexpected(input.error());

  // The child opens the pty's child side itself, so we never hold it.
  auto pid = start_child(path, command, pty->slave_path);
  if (!pid) return std::unexpected(pid.error());

  // From here a process is running, so each failure must end and reap it: by raw pid while there
  // is no handle, through `child` once there is one.
  auto child = platform::Child::adopt(*pid);
  if (!child) {
    discard_child(*pid);
    return std::unexpected(TerminalError{TerminalError::Io{child.error()}});
  }
  auto killer = platform::Child::adopt(*pid);
  if (!killer) {
    // The spawn fails on the killer's error; this only ends and reaps the child it started.
    (void)child->kill();
    (void)child->wait();
    return std::unexpected(TerminalError{TerminalError::Io{killer.error()}});
  }
  // The master itself stays for resizing, one duplicate feeds the writer and the other waits for
  // take_reader. The child's terminal is not hung up while any of the three is open.
  return std::make_shared<PtySession>(std::move(pty->master),
                                      std::make_shared<PtyWriter>(std::move(*input)),
                                      std::move(*output), std::move(*child), std::move(*killer));
}

}  // namespace mox::term::pty
