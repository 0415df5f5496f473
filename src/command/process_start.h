#pragma once

// What the process settles before anything else runs, in every mode: the standard
// descriptors and SIGPIPE.

namespace vardel::command {

// Which of standard input, output and error were closed when the process started.
struct MissingStreams {
  bool in = false;
  bool out = false;
  bool err = false;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open, so that no socket or
// file the agent opens later takes one of them (and receives log lines or access lines),
// and ignores SIGPIPE: a log reader that goes away, or a peer that closes, is an error
// where it is written, never the end of the process. Call first thing in main.
MissingStreams SettleStandardStreams();

// Says which streams were missing on a stream that is left: an error line on standard
// error, or a plain line on standard output when only that one is left. Call once the log
// is set up.
void ReportMissingStreams(const MissingStreams& missing);

}  // namespace vardel::command
