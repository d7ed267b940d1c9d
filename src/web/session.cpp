#include "web/session.h"
#include "web/session_keys.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <stdexcept>

namespace orvalis {
namespace {

// Opened cookies kept; the table is emptied when it grows past this.
constexpr std::size_t kCacheEntries = 4096;

// The creation time a Fernet token carries (bytes 1-8 after the version),
// or nullopt for a token too short to hold one.
std::optional<std::uint64_t> token_time(std::string_view token) {
  if (token.size() < 12) return std::nullopt;
  const auto head = base64url_decode(token.substr(0, 12));
  if (!head || head->size() < 9) return std::nullopt;
  std::uint64_t t = 0;
  for (int i = 1; i <= 8; ++i) t = (t << 8) | static_cast<unsigned char>((*head)[i]);
  return t;
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

Session::Session(nlohmann::json data) {
  if (data.is_object()) data_ = std::move(data);
}

bool Session::contains(std::string_view key) const { return data_.contains(key); }

const nlohmann::json* Session::find(std::string_view key) const {
  const auto it = data_.find(key);
  return it == data_.end() ? nullptr : &*it;
}

std::optional<std::string> Session::get_string(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool Session::get_bool(std::string_view key, bool fallback) const {
  const nlohmann::json* value = find(key);
  if (!value || !value->is_boolean()) return fallback;
  return value->get<bool>();
}

void Session::set(std::string_view key, nlohmann::json value) {
  data_[std::string(key)] = std::move(value);
  modified_ = true;
}

void Session::erase(std::string_view key) {
  const auto it = data_.find(key);
  if (it == data_.end()) return;
  data_.erase(it);
  modified_ = true;
}

void Session::clear() {
  if (!data_.empty()) modified_ = true;
  data_ = nlohmann::json::object();
}

void Session::flash(std::string message, std::string category) {
  nlohmann::json& list = data_[std::string(session_keys::kFlashes)];
  if (!list.is_array()) list = nlohmann::json::array();
  // Messages wait in the cookie until a page shows them, and a failing page
  // (the 500 page) shows none. Retried failures would otherwise grow the
  // cookie past what a browser keeps (4 KB) and what the server reads in
  // one header line (8 KB): from then on that browser's session would stop
  // changing, or every one of its requests would be refused. A message
  // queued again (a refusal repeated before any page showed it, say) is
  // shown once, where it was last queued.
  nlohmann::json item = nlohmann::json::array({std::move(category), std::move(message)});
  for (auto it = list.begin(); it != list.end();) {
    it = *it == item ? list.erase(it) : it + 1;
  }
  list.push_back(std::move(item));
  while (list.size() > kMaxQueuedFlashes) list.erase(list.begin());
  modified_ = true;
}

std::vector<FlashMessage> Session::peek_flashes() const {
  std::vector<FlashMessage> out;
  const nlohmann::json* list = find(session_keys::kFlashes);
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      out.push_back({item[0].get<std::string>(), item[1].get<std::string>()});
    }
  }
  return out;
}

std::vector<FlashMessage> Session::take_flashes() {
  std::vector<FlashMessage> out = peek_flashes();
  erase(session_keys::kFlashes);
  return out;
}

std::string derive_fernet_key(std::string_view secret, std::string_view purpose) {
  static constexpr std::string_view kSalt = "orvalis";
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  unsigned char out[32];
  std::size_t out_len = sizeof out;
  const auto* salt = reinterpret_cast<const unsigned char*>(kSalt.data());
  const auto* ikm = reinterpret_cast<const unsigned char*>(secret.data());
  const auto* info = reinterpret_cast<const unsigned char*>(purpose.data());
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt, static_cast<int>(kSalt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm, static_cast<int>(secret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info, static_cast<int>(purpose.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out, &out_len) <= 0 || out_len != sizeof out) {
    throw std::runtime_error("HKDF-SHA256 no disponible");
  }
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

SessionCodec::SessionCodec(std::string_view secret_key, std::chrono::seconds lifetime)
    : fernet_(derive_fernet_key(secret_key, "session cookie")), lifetime_(lifetime) {}

std::string SessionCodec::encode(const Session& session) const {
  // Invalid UTF-8 in a value (a flashed form value, say) is replaced rather
  // than failing the whole answer.
  return fernet_.encrypt(
      session.data().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Session SessionCodec::decode(std::string_view cookie_value, std::uint64_t now) const {
  if (cookie_value.empty()) return Session{};
  const auto ttl = static_cast<std::uint64_t>(lifetime_.count());
  const std::string key(cookie_value);
  {
    std::shared_lock lock(cache_mutex_);
    const auto it = cache_.find(key);
    if (it != cache_.end()) {
      // The same rule as the token check: not older than the lifetime, not
      // more than a minute in the future.
      const std::uint64_t written = it->second.written;
      if (written + ttl < now || written > now + 60) return Session{};
      return Session(it->second.data);
    }
  }
  const auto plain = fernet_.decrypt(cookie_value, ttl, now);
  if (!plain) return Session{};
  auto data = nlohmann::json::parse(*plain, nullptr, /*allow_exceptions=*/false);
  if (data.is_discarded() || !data.is_object()) return Session{};
  if (const auto written = token_time(cookie_value)) {
    std::unique_lock lock(cache_mutex_);
    if (cache_.size() >= kCacheEntries) cache_.clear();
    cache_.emplace(key, Opened{data, *written});
  }
  return Session(std::move(data));
}

Session SessionCodec::decode(std::string_view cookie_value) const {
  return decode(cookie_value, unix_now());
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace orvalis
