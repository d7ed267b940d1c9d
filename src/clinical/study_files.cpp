#include "clinical/study_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "shell/fernet.h"

namespace orvalis {
namespace {

// What a letter of Latin-1 and Latin Extended-A is without its accent under
// compatibility decomposition; "" for the ones that have no ASCII base
// (ß, æ, ø, đ, ł...), which are then dropped.
// clang-format off
constexpr std::array<const char*, 0x180 - 0xA0> kSinAcento = {
    // U+00A0..U+00BF: no-break space and the spacing accents become a
    // space; ª º and the superscripts and fractions their ASCII digits.
    " ", "",  "",  "",  "",  "",  "",  "",  " ", "",  "a", "",  "",   "",   "",   " ",
    "",  "",  "2", "3", " ", "",  "",  "",  " ", "1", "o", "",  "14", "12", "34", "",
    // U+00C0..U+00FF
    "A", "A", "A", "A", "A", "A", "",  "C", "E", "E", "E", "E", "I",  "I",  "I",  "I",
    "",  "N", "O", "O", "O", "O", "O", "",  "",  "U", "U", "U", "U",  "Y",  "",   "",
    "a", "a", "a", "a", "a", "a", "",  "c", "e", "e", "e", "e", "i",  "i",  "i",  "i",
    "",  "n", "o", "o", "o", "o", "o", "",  "",  "u", "u", "u", "u",  "y",  "",   "y",
    // U+0100..U+017F
    "A", "a", "A", "a", "A", "a", "C", "c", "C", "c", "C", "c", "C",  "c",  "D",  "d",
    "",  "",  "E", "e", "E", "e", "E", "e", "E", "e", "E", "e", "G",  "g",  "G",  "g",
    "G", "g", "G", "g", "H", "h", "",  "",  "I", "i", "I", "i", "I",  "i",  "I",  "i",
    "I", "",  "IJ","ij","J", "j", "K", "k", "",  "L", "l", "L", "l",  "L",  "l",  "L",
    "l", "",  "",  "N", "n", "N", "n", "N", "n", "n", "",  "",  "O",  "o",  "O",  "o",
    "O", "o", "",  "",  "R", "r", "R", "r", "R", "r", "S", "s", "S",  "s",  "S",  "s",
    "S", "s", "T", "t", "T", "t", "",  "",  "U", "u", "U", "u", "U",  "u",  "U",  "u",
    "U", "u", "U", "u", "W", "w", "Y", "y", "Y", "Z", "z", "Z", "z",  "Z",  "z",  "s",
};
// clang-format on

// The next code point of UTF-8 text, advancing `i`; a malformed byte counts
// as one code point of its own outside every table (so it is dropped).
char32_t siguiente(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int largo = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  if (largo == 0 || i + largo > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = largo == 1 ? b : b & (0x7F >> largo);
  for (int k = 1; k < largo; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += largo;
  return cp;
}

// ASCII white space as a text splitter sees it (the separators 0x1C-0x1F
// included).
bool es_blanco(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F); }

bool es_permitido(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

std::string minusculas(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The extension of a name from its last ".", lower-cased; "" without one.
std::string extension_minuscula(std::string_view nombre) {
  const auto punto = nombre.rfind('.');
  return punto == std::string_view::npos ? std::string() : minusculas(nombre.substr(punto));
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigitos[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    out.push_back(kDigitos[u >> 4]);
    out.push_back(kDigitos[u & 0xF]);
  }
  return out;
}

[[noreturn]] void fallo_de_archivo(const char* que, int error) {
  throw std::runtime_error(std::string(que) + ": " + std::strerror(error));
}

// Writes the whole content to a new file (never over an existing one),
// owner read and write only, and flushes it to the disk before the list
// names it. A partly written file is removed.
void escribir_nuevo(const std::filesystem::path& ruta, std::string_view contenido) {
  const int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fallo_de_archivo("no se pudo crear el archivo", errno);
  std::size_t escrito = 0;
  int error = 0;
  while (escrito < contenido.size()) {
    const ssize_t n = ::write(fd, contenido.data() + escrito, contenido.size() - escrito);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    escrito += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(ruta.c_str());
    fallo_de_archivo("no se pudo escribir el archivo", error);
  }
}

std::string unir(const std::vector<std::string>& nombres) {
  std::string out;
  for (const std::string& n : nombres) {
    if (!out.empty()) out.push_back(',');
    out += n;
  }
  return out;
}

// The read-modify-write of one consultation's list, in one transaction.
// The first statement is a write of the row to itself, which takes the row
// before the list is read: on SQLite it opens the transaction with the
// database's write lock (waiting up to the lock time-out), on PostgreSQL
// it takes the row lock and, once a concurrent writer commits, goes on with
// that writer's version, which the following read then sees. `nueva` gives
// the new list from the current one; `antes_de_confirmar` runs after the
// new list is written and before the commit, so a failure there undoes it.
// False when the consultation does not exist.
bool cambiar_lista(const ClinicalDb& db, const DbTarget& target, std::int64_t consulta_id,
                   const std::function<std::string(const std::string&)>& nueva,
                   const std::function<void()>& antes_de_confirmar) {
  return db.get_connection(target, [&](CompatConnection& conn) {
    if (conn.execute("UPDATE historia_clinica SET estudios_path = estudios_path WHERE id = ?",
                     {consulta_id})
            .rowcount() == 0) {
      return false;
    }
    auto fila =
        conn.execute("SELECT estudios_path FROM historia_clinica WHERE id = ?", {consulta_id})
            .fetchone();
    if (!fila) return false;
    const std::string actual = (*fila)[0].text_or("");
    conn.execute("UPDATE historia_clinica SET estudios_path = ? WHERE id = ?",
                 {nueva(actual), consulta_id});
    if (antes_de_confirmar) antes_de_confirmar();
    return true;
  });
}

}  // namespace

std::string nombre_seguro(std::string_view nombre) {
  // Accents off, separators to blanks.
  std::string ascii;
  ascii.reserve(nombre.size());
  for (std::size_t i = 0; i < nombre.size();) {
    const char32_t cp = siguiente(nombre, i);
    if (cp == '/' || cp == '\\') {
      ascii.push_back(' ');
    } else if (cp < 0x80) {
      ascii.push_back(static_cast<char>(cp));
    } else if (cp >= 0xA0 && cp < 0x180) {
      ascii += kSinAcento[cp - 0xA0];
    }  // combining accents and every other letter: dropped
  }
  // Runs of blanks to one "_" (none at either end), then only the allowed
  // characters.
  std::string out;
  out.reserve(ascii.size());
  bool blanco_pendiente = false;
  for (const char c : ascii) {
    if (es_blanco(c)) {
      blanco_pendiente = !out.empty() || blanco_pendiente;
      continue;
    }
    if (blanco_pendiente && !out.empty()) out.push_back('_');
    blanco_pendiente = false;
    if (es_permitido(c)) out.push_back(c);
  }
  const auto inicio = out.find_first_not_of("._");
  if (inicio == std::string::npos) return {};
  const auto fin = out.find_last_not_of("._");
  return out.substr(inicio, fin - inicio + 1);
}

bool extension_permitida(std::string_view nombre) {
  static constexpr std::string_view kPermitidas[] = {".bmp",  ".gif",  ".jpg", ".png",
                                                     ".jpeg", ".tiff", ".pdf"};
  const std::string n = minusculas(nombre);
  for (const std::string_view e : kPermitidas) {
    if (n.ends_with(e)) return true;
  }
  return false;
}

std::string tipo_de_contenido(std::string_view nombre_guardado) {
  const std::string e = extension_minuscula(nombre_guardado);
  if (e == ".pdf") return "application/pdf";
  if (e == ".png") return "image/png";
  if (e == ".jpg" || e == ".jpeg") return "image/jpeg";
  if (e == ".gif") return "image/gif";
  if (e == ".bmp") return "image/bmp";
  if (e == ".tiff") return "image/tiff";
  return "application/octet-stream";
}

bool es_imagen(std::string_view nombre_guardado) {
  return tipo_de_contenido(nombre_guardado).starts_with("image/");
}

std::vector<std::string> lista_estudios(std::string_view estudios_path) {
  std::vector<std::string> out;
  std::size_t inicio = 0;
  while (inicio <= estudios_path.size()) {
    auto coma = estudios_path.find(',', inicio);
    if (coma == std::string_view::npos) coma = estudios_path.size();
    if (coma > inicio) out.emplace_back(estudios_path.substr(inicio, coma - inicio));
    inicio = coma + 1;
  }
  return out;
}

StudyFiles::StudyFiles(const ClinicalDb& db, std::filesystem::path carpeta)
    : db_(db), carpeta_(std::move(carpeta)) {}

std::string StudyFiles::nombre_guardado(std::int64_t consulta_id, std::string_view nombre_subido) {
  std::string uuid = random_bytes(16);
  uuid[6] = static_cast<char>((uuid[6] & 0x0F) | 0x40);  // version 4
  uuid[8] = static_cast<char>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string seguro = nombre_seguro(nombre_subido);
  const auto punto = seguro.rfind('.');
  const std::string extension = punto == std::string::npos ? "" : seguro.substr(punto);
  return std::to_string(consulta_id) + "_" + hex(uuid) + extension;
}

std::optional<std::string> StudyFiles::guardar(const DbTarget& target, std::int64_t consulta_id,
                                               std::string_view nombre_subido,
                                               std::string_view contenido) const {
  std::error_code ec;
  std::filesystem::create_directories(carpeta_, ec);
  if (ec) fallo_de_archivo("no se pudo crear la carpeta de estudios", ec.value());
  const std::string nombre = nombre_guardado(consulta_id, nombre_subido);
  const std::filesystem::path destino = carpeta_ / nombre;
  escribir_nuevo(destino, contenido);
  bool listado = false;
  try {
    listado = cambiar_lista(
        db_, target, consulta_id,
        [&](const std::string& actual) { return actual.empty() ? nombre : actual + "," + nombre; },
        nullptr);
  } catch (...) {
    std::filesystem::remove(destino, ec);
    throw;
  }
  if (!listado) {
    std::filesystem::remove(destino, ec);
    return std::nullopt;
  }
  return nombre;
}

bool StudyFiles::eliminar(const DbTarget& target, std::int64_t consulta_id,
                          std::string_view nombre) const {
  bool listado = false;
  return cambiar_lista(
      db_, target, consulta_id,
      [&](const std::string& actual) {
        std::vector<std::string> quedan;
        for (std::string& n : lista_estudios(actual)) {
          if (n == nombre) {
            listado = true;
          } else {
            quedan.push_back(std::move(n));
          }
        }
        return unir(quedan);
      },
      [&] {
        if (!listado) return;
        const auto archivo = ruta(nombre);
        if (!archivo) return;
        std::error_code ec;
        const auto estado = std::filesystem::symlink_status(*archivo, ec);
        if (!std::filesystem::is_regular_file(estado)) return;
        if (::unlink(archivo->c_str()) != 0 && errno != ENOENT) {
          fallo_de_archivo("no se pudo eliminar el archivo", errno);
        }
      });
}

std::optional<std::filesystem::path> StudyFiles::ruta(std::string_view nombre) const {
  if (nombre.empty() || nombre == "." || nombre == ".." ||
      nombre.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  return carpeta_ / std::string(nombre);
}

bool StudyFiles::en_lista(std::string_view estudios_path, std::string_view nombre) {
  for (const std::string& n : lista_estudios(estudios_path)) {
    if (n == nombre) return true;
  }
  return false;
}

}  // namespace orvalis
