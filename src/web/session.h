// The session: a small JSON object that travels in one cookie, encrypted and
// authenticated (a Fernet token under a key derived from SECRET_KEY), so the
// client can neither read nor change it. A cookie that fails its check, was
// made under another key, or was last written longer ago than the lifetime
// is an empty session.
//
// A Session belongs to one request; a SessionCodec is safe to share between
// threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/fernet.h"

namespace orvalis {

// Name of the session cookie.
inline constexpr std::string_view kSessionCookieName = "session";

struct FlashMessage {
  std::string category;  // "message", "success", "info", "warning", "danger"
  std::string message;
};

class Session {
 public:
  Session() = default;
  // Takes `data` when it is a JSON object; anything else gives an empty session.
  explicit Session(nlohmann::json data);

  bool contains(std::string_view key) const;
  // The stored value, or nullptr when the key is absent.
  const nlohmann::json* find(std::string_view key) const;
  // The value when it is text; nullopt when absent, null or not text.
  std::optional<std::string> get_string(std::string_view key) const;
  bool get_bool(std::string_view key, bool fallback = false) const;

  void set(std::string_view key, nlohmann::json value);
  // Removing a missing key is no error.
  void erase(std::string_view key);
  void clear();

  // At most this many messages wait to be shown (the newest ones).
  static constexpr std::size_t kMaxQueuedFlashes = 5;

  // Queues a message for the next page that shows flash messages. A message
  // equal (same text and category) to one already waiting replaces it at
  // the end, and beyond kMaxQueuedFlashes the oldest waiting one is dropped.
  void flash(std::string message, std::string category = "message");
  // The queued messages, oldest first; they are removed (shown once).
  std::vector<FlashMessage> take_flashes();
  // The queued messages without removing them.
  std::vector<FlashMessage> peek_flashes() const;

  bool empty() const { return data_.empty(); }
  // True once anything was written; the cookie is rewritten only then.
  bool modified() const { return modified_; }
  const nlohmann::json& data() const { return data_; }

 private:
  nlohmann::json data_ = nlohmann::json::object();
  bool modified_ = false;
};

// The 32-byte Fernet key (URL-safe Base64) derived from `secret` with
// HKDF-SHA256 under `purpose`: one secret gives independent keys for
// independent uses.
std::string derive_fernet_key(std::string_view secret, std::string_view purpose);

class SessionCodec {
 public:
  // `secret_key` is the installation's SECRET_KEY; `lifetime` is how long a
  // cookie stays valid after it was last written.
  SessionCodec(std::string_view secret_key, std::chrono::seconds lifetime);

  // The cookie value for `session` (a fresh token: it carries the current time).
  std::string encode(const Session& session) const;
  // The session a cookie value holds, measured against `now` (unix seconds);
  // an empty session for a missing, tampered, foreign or expired cookie.
  Session decode(std::string_view cookie_value, std::uint64_t now) const;
  Session decode(std::string_view cookie_value) const;

  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  struct Opened {
    nlohmann::json data;
    std::uint64_t written;  // the token's own time stamp
  };

  Fernet fernet_;
  std::chrono::seconds lifetime_;
  // Cookies already opened, by their exact text: a browser sends the same
  // cookie on every request until it is rewritten, and opening one costs
  // more than the rest of a small request. Only tokens that passed their
  // check are kept, and each hit is checked against the lifetime again.
  mutable std::shared_mutex cache_mutex_;  // shared for lookups
  mutable std::unordered_map<std::string, Opened> cache_;
};

// Unix time in seconds from the system clock.
std::uint64_t unix_now();

}  // namespace orvalis
