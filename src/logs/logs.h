#pragma once

// The logging facade. Information lines go to the leveled logger (standard error, glog-style
// header); error lines also raise a Sentry event and a Feishu card when the environment
// enables them. The header's file:line is the caller's.
//
//   logs::Infof("Report health success");
//   logs::Errorf("Report health got error: %v", err);
//   logs::Error("something", 3);            // print style; alerts get "[something 3]"
//   logs::RawInfof("...")                    // leveled logger only, plain format, no alerts

#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace vardel::logs {

// A format text that remembers where it was written.
struct FormatLoc {
  std::string_view format;
  std::source_location loc;
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> FormatLoc(
      const S& f, std::source_location l = std::source_location::current())
      : format(f), loc(l) {}
};

// Reads REGION, SENTRYDSN, FEISHU_HOOK, FEISHU_TITLE once, at process start. A malformed
// SENTRYDSN or an unreadable host name (with Feishu on) is an error; the caller then ends
// the process with status 2.
::vardel::Error Init();

// Whether standard error is the journal's stream: JOURNAL_STREAM ("dev:ino", as systemd
// sets it) names standard error's file. Its lines then start with the journal's priority
// prefix, "<3>" for errors and "<6>" for information; the text after it is unchanged.
bool StderrIsJournal(const char* journal_stream);

// The message-building rule shared by the logger and both sinks.
std::string FormatLog(std::string_view format, std::span<const FmtArg> args);
// The rule for a format that is not a text: its default text form, with " %v" per argument.
std::string FormatLogValue(const FmtArg& format, std::span<const FmtArg> args);

namespace detail {
// Control characters of the message (outside text, mostly) are written as \xHH, so one call
// is one line and nothing in an argument can forge another; a single line end at the end
// is dropped, since the logger ends every line itself.
void Write(char severity, const std::string& message, const std::source_location& loc);
// Alerts are folded per place of the call (see alert_fold.h) before they reach the sinks.
// Every alert is of the level "error".
void Alert(const std::string& message, const std::source_location& loc);
}  // namespace detail

template <class... Args>
void Infof(FormatLoc format, const Args&... args) {
  const FmtArg converted[] = {FmtArg{}, ToFmtArg(args)...};
  detail::Write('I',
                FormatLog(format.format, std::span<const FmtArg>(converted + 1, sizeof...(Args))),
                format.loc);
}

// Leveled logger only, never alerts: the format is always formatted with the arguments.
template <class... Args>
void RawInfof(FormatLoc format, const Args&... args) {
  detail::Write('I', Sprintf(format.format, args...), format.loc);
}

template <class... Args>
void Errorf(FormatLoc format, const Args&... args) {
  const FmtArg converted[] = {FmtArg{}, ToFmtArg(args)...};
  std::string message =
      FormatLog(format.format, std::span<const FmtArg>(converted + 1, sizeof...(Args)));
  detail::Write('E', message, format.loc);
  detail::Alert(message, format.loc);
}

// Print style error line; the alert sinks receive the argument list's default text form.
template <class... Args>
struct Error {
  explicit Error(const Args&... args, std::source_location loc = std::source_location::current()) {
    const FmtArg converted[] = {FmtArg{}, ToFmtArg(args)...};
    std::span<const FmtArg> list(converted + 1, sizeof...(Args));
    detail::Write('E', SprintArgs(list), loc);
    detail::Alert(FormatLogValue(ToFmtArg(std::vector<FmtArg>(list.begin(), list.end())), {}), loc);
  }
};
template <class... Args>
Error(const Args&...) -> Error<Args...>;

}  // namespace vardel::logs
