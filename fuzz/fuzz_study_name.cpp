// Fuzzes the reduction of an uploaded study's name and the stored name made
// from it: the safe name holds only ASCII letters, digits, "_", "." and
// "-", never a path separator, never "." or "_" at either end, and reducing
// it again changes nothing; the stored name is the consultation id, "_",
// 32 lower-case hex digits and the safe name's extension, so it is one
// plain file name without "..". The name list splits back into its
// non-empty entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clinical/study_files.h"

namespace {

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

bool hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvalis;
  const std::string_view nombre(reinterpret_cast<const char*>(data), size);

  const std::string seguro = nombre_seguro(nombre);
  for (const char c : seguro) {
    if (!allowed(c)) std::abort();
  }
  if (!seguro.empty()) {
    if (seguro.front() == '.' || seguro.front() == '_' || seguro.back() == '.' ||
        seguro.back() == '_') {
      std::abort();
    }
  }
  if (nombre_seguro(seguro) != seguro) std::abort();

  const std::string guardado = StudyFiles::nombre_guardado(12, nombre);
  if (!guardado.starts_with("12_") || guardado.size() < 35) std::abort();
  for (std::size_t i = 3; i < 35; ++i) {
    if (!hex_lower(guardado[i])) std::abort();
  }
  const std::string_view extension = std::string_view(guardado).substr(35);
  const auto punto = seguro.rfind('.');
  const std::string_view esperada =
      punto == std::string::npos ? std::string_view{} : std::string_view(seguro).substr(punto);
  if (extension != esperada) std::abort();
  if (guardado.find('/') != std::string::npos || guardado.find("..") != std::string::npos) {
    std::abort();
  }
  if (lista_estudios(guardado).size() != 1) std::abort();

  // Whatever a stored name says, it is served as one of the known types.
  const std::string tipo = tipo_de_contenido(guardado);
  if (es_imagen(guardado) != tipo.starts_with("image/")) std::abort();

  // The list text.
  std::size_t entries = 0;
  for (const auto& e : lista_estudios(nombre)) {
    if (e.empty() || e.find(',') != std::string::npos) std::abort();
    ++entries;
  }
  (void)entries;
  return 0;
}
