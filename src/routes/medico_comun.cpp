/*
 * Converts between the forms, the database records and the JSON that the templates draw. The
 * section lists from historia_campos.h drive both directions, so reading a form and showing it
 * cover the same fields in the same order. On the way out a record passes through a_json, and
 * secciones_con_valores then picks each value with texto and adds the flags for its kind. The
 * guard solo_medico has to run before anything that calls medico_actual.
 */
#include "routes/medico_comun.h"

#include <initializer_list>

#include "accounts/role_guards.h"
#include "web/auth.h"
#include "web/request_context.h"

namespace orvalis::medico {
namespace {

constexpr std::string_view kSexos[] = {"Femenino", "Masculino", "Otro"};

// Builds one field for the templates: the common keys first, then the flags of its kind. Kinds
// drawn as a single-line input set both `tipo` and `es_entrada`; long text and sex set neither.
nlohmann::json campo_con_valor(const Campo& campo, const nlohmann::json& valores) {
  const std::string valor = texto(valores, campo.nombre);
  nlohmann::json c = {{"nombre", campo.nombre},
                      {"etiqueta", campo.etiqueta},
                      {"valor", valor},
                      {"vacio", valor.empty()},
                      {"requerido", campo.nombre == "nombre"}};
  switch (campo.tipo) {
    case TipoCampo::kTextoLargo:
      c["es_texto_largo"] = true;
      break;
    case TipoCampo::kSexo: {
      c["es_sexo"] = true;
      nlohmann::json opciones = nlohmann::json::array();
      // Empty counts as known, so a blank value adds no option and leaves all three unchosen. A
      // stored "F" matches none of them and becomes a fourth, chosen option; without it, saving
      // the form would lose the "F".
      bool conocido = valor.empty();
      for (std::string_view s : kSexos) {
        opciones.push_back({{"valor", s}, {"elegido", valor == s}});
        conocido = conocido || valor == s;
      }
      if (!conocido) opciones.push_back({{"valor", valor}, {"elegido", true}});
      c["opciones"] = std::move(opciones);
      break;
    }
    case TipoCampo::kFecha:
      c["es_fecha"] = true;
      // A text field the page script turns into a dd/mm/aaaa date field
      // (static/js/fechas.js) that still sends "YYYY-MM-DD"; any other
      // stored text is shown and sent back as it is. A browser's own date
      // field would follow the browser's language and blank such texts.
      c["tipo"] = "text";
      c["es_fecha_entrada"] = true;
      c["es_nacimiento"] = campo.nombre == "fecha_nac";
      c["es_entrada"] = true;
      break;
    case TipoCampo::kTelefono:
      c["tipo"] = "tel";
      c["es_entrada"] = true;
      break;
    case TipoCampo::kCorreo:
      // Plain text: a stored address the browser deems malformed must not
      // block saving the rest of the form.
      c["tipo"] = "text";
      c["modo"] = "email";
      c["es_correo"] = true;
      c["es_entrada"] = true;
      break;
    case TipoCampo::kTexto:
      c["tipo"] = "text";
      c["es_entrada"] = true;
      break;
  }
  return c;
}

}  // namespace

Handler solo_medico(Handler handler) {
  return login_required(role_required({"medico"}, std::move(handler)));
}

// current_user() is null for an anonymous visitor, which the guard has already ruled out. The
// result refers to the request's user and is not a copy.
const std::string& medico_actual(RequestContext& ctx) { return ctx.current_user()->username; }

DbRecord leer_paciente(const FormData& form) {
  DbRecord datos;
  for (const Seccion& s : secciones_paciente()) {
    for (const Campo& c : s.campos) {
      const bool tal_cual = c.nombre == "fecha_nac" || c.nombre == "sexo";
      // `get` trims and `get_raw` does not: a name sent as " Ana " is stored as "Ana", while a sex
      // sent as " Otro" keeps its space.
      datos.set(std::string(c.nombre),
                tal_cual ? form.get_raw(c.nombre).value_or("") : form.get(c.nombre));
    }
  }
  return datos;
}

DbRecord leer_consulta(const FormData& form) {
  DbRecord datos;
  for (const Seccion& s : secciones_consulta()) {
    for (const Campo& c : s.campos) {
      // Consultations are looked up by `nombre`, so a stray space there would separate a row from
      // its patient. The other texts keep their spacing and line breaks.
      datos.set(std::string(c.nombre),
                c.nombre == "nombre" ? form.get(c.nombre) : form.get_raw(c.nombre).value_or(""));
    }
  }
  return datos;
}

nlohmann::json a_json(const DbRecord& record) {
  // Starts as an object so that a record without columns gives {} and not null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [columna, valor] : record) out[columna] = valor;
  return out;
}

nlohmann::json a_json(const std::vector<DbRecord>& records) {
  nlohmann::json out = nlohmann::json::array();
  for (const DbRecord& r : records) out.push_back(a_json(r));
  return out;
}

std::string texto(const DbRecord& record, std::string_view columna) {
  const DbValue* v = record.find(columna);
  return v ? v->text_or("") : std::string{};
}

// Numbers are written out, so an id of 42 gives "42"; booleans, arrays and nested objects give
// empty text. A null `objeto` is accepted too, which the comparison page relies on when there is
// no second consultation.
std::string texto(const nlohmann::json& objeto, std::string_view clave) {
  if (!objeto.is_object()) return {};
  const auto it = objeto.find(clave);
  if (it == objeto.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

// The layout does not depend on `valores`: an empty object gives the same sections and fields with
// blank values, which is how a new form is drawn.
nlohmann::json secciones_con_valores(std::span<const Seccion> secciones,
                                     const nlohmann::json& valores) {
  nlohmann::json out = nlohmann::json::array();
  for (const Seccion& s : secciones) {
    nlohmann::json campos = nlohmann::json::array();
    for (const Campo& c : s.campos) campos.push_back(campo_con_valor(c, valores));
    // The personal data are short fields: two such sections fit side by side.
    const bool personal = s.id == "datos-personales" || s.id == "contacto";
    out.push_back({{"id", s.id},
                   {"titulo", s.titulo},
                   {"personal", personal},
                   {"campos", std::move(campos)}});
  }
  return out;
}

}  // namespace orvalis::medico
