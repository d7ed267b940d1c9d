// The fields of a `historia_clinica` record that the doctor's forms edit:
// one table that drives the forms, the pages, the documents and the record
// statements (whose column lists are built from it), so that a new field is
// added here once.
//
// The patient's own data come first (identity and contact, twelve fields
// with `nombre`), then the clinical record of a consultation (eleven).
#pragma once

#include <span>
#include <string_view>

namespace orvalis {

// How a field is edited on the forms.
enum class TipoCampo { kTexto, kFecha, kSexo, kTelefono, kCorreo, kTextoLargo };

struct Campo {
  std::string_view nombre;    // form field, mapping key and column
  std::string_view etiqueta;  // label shown to the doctor
  TipoCampo tipo;
};

struct Seccion {
  std::string_view id;      // HTML anchor
  std::string_view titulo;  // heading shown to the doctor
  std::span<const Campo> campos;
};

// The twelve fields of the patient form, in two sections.
std::span<const Seccion> secciones_paciente();
// The 23 fields of the consultation form: the patient's data first, then
// the clinical record, in sections.
std::span<const Seccion> secciones_consulta();

// Columns in the order the record statements bind them: the patient's
// personal data without `nombre` (eleven), and the clinical fields of a
// consultation (eleven).
std::span<const std::string_view> columnas_personales();
std::span<const std::string_view> columnas_clinicas();

}  // namespace orvalis
