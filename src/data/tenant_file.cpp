/*
 * Turns a clinic identifier into the path of that clinic's database file. path_for joins the
 * folder with the result of sanitize, which walks the bytes through next_code_point and copies the
 * characters it keeps. The constructor obtains the locale that sanitize classifies with and the
 * destructor frees it; nothing changes the members in between.
 */
#include "data/tenant_file.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace orvalis {

namespace {

// Decodes one UTF-8 sequence at s[i]; advances i past it. Malformed input
// (stray continuation bytes, overlong forms, surrogates, values past
// U+10FFFF, truncation) yields nullopt and advances one byte.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // min is the smallest value that needs this length. The bytes C0 AF decode to 0x2F, a "/", but
  // two bytes need at least 0x80, so the pair is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

}  // namespace

TenantFiles::TenantFiles(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {
  locale_t loc = nullptr;
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
    if (loc != nullptr) break;
  }
  if (loc == nullptr) {
    throw std::runtime_error("no hay un locale UTF-8 (C.UTF-8) instalado");
  }
  locale_ = loc;
}

TenantFiles::~TenantFiles() { freelocale(static_cast<locale_t>(locale_)); }

std::string TenantFiles::sanitize(std::string_view clinica_id) const {
  const auto loc = static_cast<locale_t>(locale_);
  std::string out;
  std::size_t i = 0;
  while (i < clinica_id.size()) {
    const std::size_t start = i;
    const auto cp = next_code_point(clinica_id, i);
    // i has already moved past the bad byte, so the loop still ends.
    if (!cp) continue;
    const char32_t c = *cp;
    bool keep = false;
    if (c < 0x80) {
      keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '-';
    } else {
      keep = iswalnum_l(static_cast<wint_t>(c), loc) != 0;
    }
    // Copies the source bytes as they came, so the kept text needs no encoding back to UTF-8.
    if (keep) out.append(clinica_id.substr(start, i - start));
  }
  return out;
}

std::filesystem::path TenantFiles::path_for(std::string_view clinica_id) const {
  return folder() / ("tenant_" + sanitize(clinica_id) + ".db");
}

}  // namespace orvalis
