/*
 * Runs a PDF generator, hands back the bytes of the file it wrote and deletes that file. Both
 * public document calls only wrap their generator in a lambda; enviar does the rest. The lambdas
 * capture by reference, which holds because enviar runs them before it returns.
 */
#include "clinical/document_service.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "pdf/pdf_writer.h"
#include "shell/text_util.h"

namespace orvalis {

DocumentService::DocumentService(pdf::DocumentFolder folder, Logger& logger)
    : folder_(std::move(folder)), logger_(logger) {}

void DocumentService::remove_leftovers() const {
  const std::size_t removed = folder_.remove_older_than(std::chrono::hours(24));
  if (removed > 0) {
    logger_.line("Documentos: ", removed, " archivo(s) temporal(es) viejo(s) eliminado(s) de ",
                 folder_.path().string());
  }
}

template <typename Generar>
Result<std::string> DocumentService::enviar(Generar&& generar) const {
  std::filesystem::path path;
  // Only these two pdf exception types become a failed Result; anything else the generator throws
  // propagates to the caller.
  try {
    path = generar();
  } catch (const pdf::DocumentWriteError& e) {
    logger_.line("Documentos: no se pudo generar un PDF: ", e.what());
    return Result<std::string>::failure(ErrorCode::kUnavailable, e.what());
  } catch (const pdf::PdfError& e) {
    logger_.line("Documentos: no se pudo generar un PDF: ", e.what());
    return Result<std::string>::failure(ErrorCode::kUnavailable, e.what());
  }
  // The bytes must be in memory before the remove below, which runs even when this read fails.
  std::optional<std::string> bytes = read_whole_file(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // A failed removal costs only a log line: the document is still returned, and remove_leftovers
  // can take the file once it is over 24 hours old.
  if (ec) logger_.line("Documentos: no se pudo eliminar ", path.string(), ": ", ec.message());
  if (!bytes) return Result<std::string>::failure(ErrorCode::kNotFound);
  return std::move(*bytes);
}

Result<std::string> DocumentService::documento_consulta(const DbRecord& consulta,
                                                        std::string_view clinica) const {
  return enviar([&] { return generar_pdf_medicacion(folder_, consulta, clinica); });
}

Result<std::string> DocumentService::historia_completa(const DbRecord& paciente,
                                                       const std::vector<DbRecord>& consultas,
                                                       std::string_view clinica) const {
  return enviar(
      [&] { return generar_pdf_historia_completa(folder_, paciente, consultas, clinica); });
}

}  // namespace orvalis
