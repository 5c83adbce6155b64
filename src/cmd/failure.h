// What every quillmoor command leans on when something goes wrong or must be
// told: the failure exit, the error log, the shutdown complaint that lets the
// shutdown go on, switch-like environment variables, and the masking of the
// running instance's token out of any text that may reach a terminal or a log.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmoor::cmd {

// A subcommand that already printed its complaint answers this; the entry
// then adds nothing and exits 1. Compared by identity.
extern const base::Error kErrAlreadyReported;
// A usage printed on request ("usage shown"); `helpers` exits 0 on it.
extern const base::Error kErrUsageShown;

// The variable's value, trimmed and lower-cased, is "1" or "true".
bool EnvBool(const char* name);

// Marks a secret (the window server's token) that error.log must never hold:
// LogError writes "…" in its place from now on.
void RegisterSecret(std::string secret);

// Appends one line holding text to error.log in the state directory; the
// log's path, or empty when the state directory or the file cannot be used.
std::string LogError(std::string_view text);

// "quillmoor: <err>" on standard error and in error.log; the caller exits 1.
void Fail(const base::Error& err);

// A failure during shutdown: "quillmoor: <what>: <err>" on standard error and
// "<what>: <err>" in error.log; the shutdown goes on.
void ShutdownFailed(std::string_view what, const base::Error& err);

// "quillmoor: <text>" on standard error.
void Say(std::string_view text);

// text on standard output as it stands, flushed at once.
void Print(std::string_view text);

// The main command's logger: "quillmoor: <text>" on standard error and the
// text in error.log.
void Logf(std::string_view text);

// text with every occurrence of token replaced by "…", so that a running
// instance's secret never reaches a terminal or error.log. Query- and
// path-escaped forms are masked too.
std::string MaskToken(std::string text, std::string_view token);

// The running executable's path, read once; empty when it cannot be told.
const std::string& ProgramPath();

// The version as shown: "dev" or the release tag.
std::string DisplayVersion();

}  // namespace quillmoor::cmd
