/*
 * Defines the record's fields once as constant tables and derives the SQL column lists from them.
 * Sections are spans over the field arrays, and the accessors return spans over constants or local
 * statics, so callers need not copy them. Column order follows table order; the record statements
 * and their bound values both walk these lists, which keeps them aligned.
 */
#include "clinical/historia_campos.h"

#include <vector>

namespace orvalis {
namespace {

using T = TipoCampo;

// The first member of each entry is spliced as is into the SQL of the record statements, so it
// must be an existing column of historia_clinica.
constexpr Campo kIdentidad[] = {
    {"nombre", "Nombre completo", T::kTexto},
    {"fecha_nac", "Fecha de nacimiento", T::kFecha},
    {"sexo", "Sexo", T::kSexo},
    {"nro_id", "DNI / Cédula", T::kTexto},
    {"nacionalidad", "Nacionalidad", T::kTexto},
    {"profesion", "Profesión u ocupación", T::kTexto},
};

constexpr Campo kContacto[] = {
    {"contacto", "Teléfono", T::kTelefono},
    {"email", "Correo electrónico", T::kCorreo},
    {"direccion", "Dirección", T::kTexto},
    {"contacto_familiar", "Contacto familiar", T::kTexto},
    {"obra_social", "Obra social", T::kTexto},
    {"num_afiliado", "N.º de afiliado", T::kTexto},
};

constexpr Campo kMotivo[] = {
    {"motivo", "Motivo de consulta", T::kTextoLargo},
    {"historia_actual", "Enfermedad actual", T::kTextoLargo},
};

constexpr Campo kAntecedentes[] = {
    {"antecedentes_personales", "Antecedentes personales patológicos", T::kTextoLargo},
    {"antecedentes_familiares", "Antecedentes familiares", T::kTextoLargo},
};

constexpr Campo kExamen[] = {
    {"revision_sistemas", "Revisión por sistemas", T::kTextoLargo},
    {"exploracion_fisica", "Exploración física", T::kTextoLargo},
};

constexpr Campo kEstudios[] = {
    {"estudios_complementarios", "Estudios complementarios solicitados", T::kTextoLargo},
    {"resultados_pruebas", "Resultados de pruebas diagnósticas", T::kTextoLargo},
};

constexpr Campo kDiagnostico[] = {
    {"diagnostico", "Diagnóstico", T::kTextoLargo},
    {"plan_tratamiento", "Plan de tratamiento y medicación", T::kTextoLargo},
    {"evolucion", "Evolución", T::kTextoLargo},
};

constexpr Seccion kSeccionesPaciente[] = {
    {"datos-personales", "Datos personales", kIdentidad},
    {"contacto", "Contacto y cobertura", kContacto},
};

// The first two sections reuse the patient form's arrays, so columnas_clinicas can subtract them
// by name.
constexpr Seccion kSeccionesConsulta[] = {
    {"datos-personales", "Datos personales", kIdentidad},
    {"contacto", "Contacto y cobertura", kContacto},
    {"motivo", "Motivo y enfermedad actual", kMotivo},
    {"antecedentes", "Antecedentes", kAntecedentes},
    {"examen", "Revisión y examen físico", kExamen},
    {"estudios", "Estudios", kEstudios},
    {"diagnostico", "Diagnóstico y tratamiento", kDiagnostico},
};

// Walks secciones in order and keeps the names not found in salvo. For the consultation,
// 6+6+2+2+2+2+3 = 23 fields less the patient's 12 leave 11.
std::vector<std::string_view> columnas_de(std::span<const Seccion> secciones,
                                          std::span<const Seccion> salvo) {
  std::vector<std::string_view> out;
  for (const Seccion& s : secciones) {
    for (const Campo& c : s.campos) {
      // Dropped even when salvo is empty: the statements put nombre first themselves, and keeping
      // it here would name the column twice.
      bool excluido = c.nombre == "nombre";
      for (const Seccion& x : salvo) {
        for (const Campo& y : x.campos) excluido = excluido || y.nombre == c.nombre;
      }
      if (!excluido) out.push_back(c.nombre);
    }
  }
  return out;
}

}  // namespace

std::span<const Seccion> secciones_paciente() { return kSeccionesPaciente; }
std::span<const Seccion> secciones_consulta() { return kSeccionesConsulta; }

std::span<const std::string_view> columnas_personales() {
  // Built on the first call, which the language makes thread-safe for a local static, and not
  // changed afterwards, so the returned span stays valid.
  static const std::vector<std::string_view> columnas = columnas_de(kSeccionesPaciente, {});
  return columnas;
}

std::span<const std::string_view> columnas_clinicas() {
  static const std::vector<std::string_view> columnas =
      columnas_de(kSeccionesConsulta, kSeccionesPaciente);
  return columnas;
}

}  // namespace orvalis
