// The command texts sent to a display device's POSIX shell over SSH.
//
// Every value placed in a command is quoted for the shell; values placed in
// a sed replacement are escaped for sed first. Passwords never appear here:
// they travel on a command's standard input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

// `value` as one POSIX shell word: between single quotes, each ' written as
// '\''. Any byte sequence comes back literally, newlines included.
std::string shell_quote(std::string_view value);

// `value` escaped for the replacement of a sed `s|...|...|` command: `\`,
// `&` and the `|` delimiter are preceded by a backslash. Newlines are not
// handled (callers refuse them).
std::string sed_replacement_escape(std::string_view value);

// The device's start-up files that hold the display page address, in the
// order they are edited.
std::vector<std::string> startup_files(std::string_view ssh_user);

// The extended regular expression that finds a display page address:
// http://, a host of letters, digits, dots or colons, an optional path, then
// /tv/ and a token of letters, digits, `_` or `-`.
inline constexpr std::string_view kDisplayAddressPattern =
    "http://[A-Za-z0-9.:]+(/[A-Za-z0-9._~%-]+)*/tv/[A-Za-z0-9_-]+";

// One shell command that rewrites, in place and in every start-up file of
// `ssh_user`, each display page address into
// "http://{base_host}/tv/{token}": one `sed -E -i` per file, one after the
// other, each with its error output discarded so that a missing file is
// skipped. nullopt when a value holds a control character (a newline, say),
// which could not be written literally into a one-line address.
std::optional<std::string> token_update_command(std::string_view ssh_user,
                                                std::string_view base_host, std::string_view token);

// The restart request: `reboot` through `sudo` reading the password from
// standard input. The password is never part of it.
inline constexpr std::string_view kRebootCommand = "sudo -S -p '' reboot";

inline constexpr std::string_view kUptimeCommand = "uptime -p";
// The last 200 journal lines without any that mention WhatsApp in any letter
// case, of which the last 50.
inline constexpr std::string_view kJournalCommand =
    "journalctl -n 200 --no-pager | grep -vi 'whatsapp' | tail -n 50";

}  // namespace orvalis
