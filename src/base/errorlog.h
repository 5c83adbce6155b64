// The error log: one line per event, an RFC 3339 time (whole seconds, the
// local zone offset), a space and the text.
//
// Every line of error.log goes through AppendErrorLog, which masks every
// secret registered with RegisterLogSecret (the window server's token, the
// agent API's token, panes' launch tokens), so that no writer can leak one by
// forgetting to mask. LogPanic is the one way a thread's top-level guard
// reports what escaped it: standard error, and error.log once the instance
// has named the log with SetErrorLogPath.
//
//   base::RegisterLogSecret(token);
//   base::SetErrorLogPath(state_dir + "/error.log");
//   try { work(); } catch (...) { base::LogPanic("doing work", base::CurrentExceptionText()); }
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace quillmoor::base {

// Appends "<time> <text>\n" to the log file at path (mode 0600 when new). Line
// breaks inside text are kept, so a stack stays readable. Registered secrets
// are written as "…".
Status AppendErrorLog(const std::string& path, std::string_view text, Clock& clock = RealClock());

// Marks a secret that no error.log line may hold, from now on, for the life of
// the process. Empty secrets are ignored.
void RegisterLogSecret(std::string secret);
// text with every registered secret (and its query- and path-escaped forms)
// replaced by "…".
std::string MaskLogSecrets(std::string text);

// The error.log the instance writes panics to; empty (the default) means
// standard error only.
void SetErrorLogPath(std::string path);
std::string ErrorLogPath();

// Reports a failure that escaped a thread's or task's top: "quillmoor: panic
// <label>: <what>" and the stack on standard error, and the same with the
// word panic in error.log. True when error.log was written.
bool LogPanic(std::string_view label, std::string_view what);

// The current thread's call stack, one frame a line.
std::string StackText();

// The text of the exception being handled ("unknown exception" for one that
// is not a standard exception or a string). Call only inside a catch block.
std::string CurrentExceptionText();

}  // namespace quillmoor::base
