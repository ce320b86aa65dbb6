// Console output on the host: buffered standard output, lines also drawn on the preview.
#include "run/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "preview/preview_screen.h"
#include "run/command_line.h"
#include "run/interrupts.h"

namespace pcebg {
namespace {

constexpr size_t kModuleNameWidth = 8;
constexpr int32_t kPromptPauseMs = 250;
constexpr int32_t kKeyPollMs = 50;

bool StandardOutputIsTerminal() {
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return terminal;
}

std::string Hex4(int32_t value) {
  std::array<char, 8> digits{};
  std::snprintf(digits.data(), digits.size(), "%04X", static_cast<unsigned>(value & 0xFFFF));
  return digits.data();
}

// What is wrong, when the system gave no reason: the message without its kind ("Bad picture: ",
// "Bad results: "...).
std::string ReasonOf(const RunFailure& failure) {
  if (failure.failure == Failure::kPermissionDenied) {
    return "another pcebg run is using this directory";
  }
  if (failure.failure == Failure::kCry) return "no palette colour found for a pixel";
  if (failure.systemError != 0) return std::strerror(failure.systemError);
  std::string message = MessageOf(failure);
  const size_t kind = message.find(": ");
  if (kind != std::string::npos) message.erase(0, kind + 2);
  return message;
}

void SleepMs(int32_t ms) {
  timespec pause{0, static_cast<long>(ms) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::string FormatNumber(int32_t number) {
  const int64_t wide = number;
  std::string text = wide < 0 ? "-" : " ";
  text += std::to_string(wide < 0 ? -wide : wide);
  text += ' ';
  return text;
}

void Console::Emit(std::string_view text) {
  pending_.append(text);
  DrawText(text);
}

void Console::PrintText(std::string_view text) { Emit(text); }

void Console::PrintNumber(int32_t number) { Emit(FormatNumber(number)); }

void Console::EndLine() {
  pending_.push_back('\n');
  DrawLineEnd();
  // On a terminal the user watches the lines come; elsewhere they go out together at the end.
  if (StandardOutputIsTerminal()) Flush();
}

bool Console::Flush() {
  size_t done = 0;
  while (done < pending_.size() && writeError_ == 0) {
    const ssize_t n = write(STDOUT_FILENO, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR && PendingInterrupt() == 0) continue;
    if (n <= 0) {
      writeError_ = n < 0 ? errno : EIO;  // nothing more can be said there
      break;
    }
    done += static_cast<size_t>(n);
  }
  pending_.clear();
  return writeError_ == 0;
}

std::string Console::TakeText() {
  std::string text;
  text.swap(pending_);
  return text;
}

void Console::PrintBackgroundLine(ColourCode colour, int32_t count) {
  PrintNumber(colour);
  PrintText(" ");
  PrintNumber(count);
  EndLine();
}

void Console::PrintPaletteSizeLine(int32_t size) {
  PrintText("colors ");
  PrintNumber(size);
  EndLine();
}

void Console::PrintFailureReport(const RunFailure& failure) {
  EndLine();
  std::string module(kModuleName);
  module.resize(kModuleNameWidth, ' ');
  PrintText(MessageOf(failure));
  PrintText(" in ");
  PrintText("module ");
  PrintText(module);
  PrintText(" at address ");
  PrintText(Hex4(failure.step) + ":" + Hex4(failure.file));
  EndLine();
}

std::string ErrorLineOf(const RunFailure& failure) {
  if (failure.failure == Failure::kBadFileNameOrNumber && failure.path.empty()) {
    return "pcebg: no picture named (see pcebg --help)\n";
  }
  // A failure of no one file (out of memory) is the program's own.
  std::string line =
      "pcebg: " + (failure.path.empty() ? "" : failure.path + ": ") + ReasonOf(failure);
  const bool missingPicture =
      failure.file == kPictureSlot &&
      (failure.failure == Failure::kFileNotFound || failure.failure == Failure::kPathNotFound);
  const std::string hint = missingPicture ? OptionHintFor(failure.path) : std::string();
  if (!hint.empty()) line += " (" + hint + ")";
  return line + "\n";
}

void Console::PrintErrorLine(const RunFailure& failure) {
  Flush();
  std::fputs(ErrorLineOf(failure).c_str(), stderr);  // standard error is not buffered
}

void Console::WaitForKey(const volatile int& interrupted) {
  if (isatty(STDIN_FILENO) != 1 || !StandardOutputIsTerminal()) return;
  PresentPreview();  // notes a window that the user has closed
  if (!PreviewIsShown()) return;
  EndLine();
  PrintText(kKeyPrompt);
  Flush();
  PresentPreview();
  SleepMs(kPromptPauseMs);

  termios saved{};
  const bool haveTerminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (haveTerminal) {
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  tcflush(STDIN_FILENO, TCIFLUSH);  // keys typed ahead do not answer the prompt
  TakePreviewKeyPress();
  while (interrupted == 0) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, kKeyPollMs);
    if (ready > 0) {
      char key = 0;
      (void)!read(STDIN_FILENO, &key, 1);  // a key, or the end of the input: either answers
      break;
    }
    if (TakePreviewKeyPress()) break;
  }
  if (haveTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  EndLine();
}

}  // namespace pcebg
