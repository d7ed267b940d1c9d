// The two PDF documents of the clinical records, built with our layout
// engine (pdf/):
//
// - the consultation document: one consultation with the patient's data as
//   typed for it, its clinical record and its treatment and medication
//   plan (generar_pdf_medicacion);
// - the complete history: the patient's current data once, then every
//   consultation of the patient, oldest first (generar_pdf_historia_completa).
//
// Both are A4 pages in Helvetica and Helvetica-Bold; every stored text
// prints exactly as typed ("<", ">" and "&" included). A clinical field
// that is empty or exactly "No especificado" is left out together with
// its label.
//
// `ahora` is the local time of generation as "YYYY-MM-DD HH:MM:SS" (the
// request date, the footer and the file name come from it); empty means
// the computer's clock now. Every function here is safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "data/db_value.h"
#include "pdf/document_folder.h"

namespace orvalis {

// The clinic line of a document when the caller names none.
inline constexpr std::string_view kLugarPorDefecto = "Centro Médico";

// --- Value forms of the documents.

// A plain value: "N/A" when null; otherwise its text, trimmed, or "N/A"
// when that is empty.
std::string _texto_pdf(const DbValue& valor);

// A date: `por_defecto` when null or blank. A text that begins with
// "YYYY-MM-DD", optionally followed by a space or "T" and "HH:MM", prints
// as "DD/MM/YYYY", and " HH:MM" when the time is there; what follows (the
// seconds included) is dropped. Any other text prints unchanged.
std::string _fecha_pdf(const DbValue& valor, std::string_view por_defecto = "N/A");

// The insurer line from `obra_social` and `num_afiliado`, both trimmed:
// "OSDE - Nº Afiliado: 123", "OSDE", "Nº Afiliado: 123" or "N/A".
std::string _obra_social_completa(const DbRecord& registro);

// --- The documents as PDF bytes (no file is written).

// `consulta`: a consultation row with every column.
std::string documento_medicacion(const DbRecord& consulta,
                                 std::string_view clinica = kLugarPorDefecto,
                                 std::string_view ahora = {});
// `paciente`: the patient's latest row; `consultas`: the patient's
// consultation rows, in any order (patient-only records are left out).
std::string documento_historia_completa(const DbRecord& paciente,
                                        const std::vector<DbRecord>& consultas,
                                        std::string_view clinica = kLugarPorDefecto,
                                        std::string_view ahora = {});

// --- The documents as files in `carpeta`, for sending.
//
// Named "historiaclinica_{nombre}_{timestamp}.pdf" and
// "historia_completa_{nombre}_{timestamp}.pdf" ({nombre} reduced by
// pdf::file_name_part, {timestamp} "YYYYMMDD_HHMMSS" of `ahora`), or with
// "_2", "_3"... before ".pdf" when a file of that name exists. Return the
// file's path; the caller removes the file once it has been sent. Throw
// pdf::DocumentWriteError when the file cannot be written (nothing is left
// then) and pdf::PdfError when the PDF library fails.
std::filesystem::path generar_pdf_medicacion(const pdf::DocumentFolder& carpeta,
                                             const DbRecord& consulta,
                                             std::string_view clinica = kLugarPorDefecto,
                                             std::string_view ahora = {});
std::filesystem::path generar_pdf_historia_completa(const pdf::DocumentFolder& carpeta,
                                                    const DbRecord& paciente,
                                                    const std::vector<DbRecord>& consultas,
                                                    std::string_view clinica = kLugarPorDefecto,
                                                    std::string_view ahora = {});

}  // namespace orvalis
