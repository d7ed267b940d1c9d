// The clinical documents as the doctor's pages send them. Each document is
// written whole into a new file of the document folder
// (generar_pdf_medicacion, generar_pdf_historia_completa), read back, and
// its file removed at once, so the folder holds a file only while a
// document is being made; files a crash left there are removed at
// start-up.
//
// One DocumentService lives in the App. It holds no per-request state and
// is safe from any number of threads at once (every document has a file
// of its own), except set_folder, which is for start-up only. `logger`
// must outlive it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clinical/clinical_documents.h"
#include "data/db_value.h"
#include "pdf/document_folder.h"
#include "shell/logger.h"
#include "shell/result.h"

namespace orvalis {

class DocumentService {
 public:
  DocumentService(pdf::DocumentFolder folder, Logger& logger);
  DocumentService(const DocumentService&) = delete;
  DocumentService& operator=(const DocumentService&) = delete;

  const pdf::DocumentFolder& folder() const { return folder_; }
  // Start-up only (tests write their documents elsewhere).
  void set_folder(pdf::DocumentFolder folder) { folder_ = std::move(folder); }

  // Start-up: removes the folder's files older than a day and logs how
  // many there were.
  void remove_leftovers() const;

  // The PDF bytes of the consultation document of `consulta` (a row with
  // every column) for the clinic line `clinica`, or of the complete
  // history of `paciente` (the latest row) with `consultas` (full rows).
  // Failures: kUnavailable when the document could not be built or
  // written (message: the reason, in Spanish; the failure is logged);
  // kNotFound when its file was gone before it could be read back.
  Result<std::string> documento_consulta(const DbRecord& consulta, std::string_view clinica) const;
  Result<std::string> historia_completa(const DbRecord& paciente,
                                        const std::vector<DbRecord>& consultas,
                                        std::string_view clinica = kLugarPorDefecto) const;

 private:
  // Runs `generar` (which returns the file's path), reads the file and
  // removes it.
  template <typename Generar>
  Result<std::string> enviar(Generar&& generar) const;

  pdf::DocumentFolder folder_;
  Logger& logger_;
};

}  // namespace orvalis
