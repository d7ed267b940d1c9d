// Page templates: Mustache (kainjow), HTML escaping on by default.
//
// Every `*.html` file under the templates folder is read and parsed once,
// at construction; its name is its path relative to the folder
// ("login.html", "admin/usuarios.html"). A template may include another with
// `{{> name}}` (the file "name.html", or "_name.html" for a piece that is not
// a page; "medico/seccion" is "medico/seccion.html" or "medico/_seccion.html"); includes are
// expanded when the templates are loaded, so nothing is parsed while answering. Pages go inside the
// base layout `layout.html`, which shows them where it says `{{{contenido}}}`.
//
// Every template is also compiled into literal text and tags at load (see
// web/compiled_template.h) and drawn that way straight from the page's own
// values and its page-wide values; the general renderer draws what the
// compiled form refuses, with the same bytes.
//
// Values that every template sees are registered with set_global() during
// start-up, display helpers (`fecha_corta`, `hora_corta`) with set_filter(),
// and long list sections are compiled with compile_rows() (see
// web/row_template.h). Rendering is safe from any number of threads at once;
// set_global, set_filter, compile_rows and the set_compiled_* switches are
// not and belong to start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include "web/compiled_template.h"
#include "web/page_value.h"
#include "web/row_template.h"

namespace orvalis {

namespace mustache = kainjow::mustache;

class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// JSON to Mustache data: objects and arrays keep their shape, text stays
// text, numbers become their decimal text, true stays true, and false and
// null become false (so `{{^x}}` shows for them).
mustache::data to_mustache(const nlohmann::json& value);

// Template data built without copies. The library's own set() and
// push_back() copy the value whole (a list of thousands of rows, every row
// and every text in it); these move it in. `object` must be an object and
// `list` a list; otherwise nothing happens, as with set() and push_back().
void set_moved(mustache::data& object, const std::string& name, mustache::data value);
void push_back_moved(mustache::data& list, mustache::data value);

class Templates {
 public:
  // Loads every template of `dir`. Throws TemplateError naming the file when
  // one cannot be read or parsed, or includes a missing piece.
  explicit Templates(const std::filesystem::path& dir);
  ~Templates();
  Templates(const Templates&) = delete;
  Templates& operator=(const Templates&) = delete;

  bool has(const std::string& name) const;

  // Renders `name` with `data` over the globals. Throws TemplateError for an
  // unknown name or a failure while rendering.
  std::string render(const std::string& name, const mustache::data& data) const;
  // Renders `name` from `page` (its own values, its page-wide values; the
  // globals and filters are these templates').
  std::string render(const std::string& name, const PageSources& page) const;
  // Renders `name` inside the layout (`layout.html`, at its
  // `{{{contenido}}}`) in one pass: the page's text is merged into the
  // layout's when the templates are loaded. Without a layout, as render().
  std::string render_in_layout(const std::string& name, const mustache::data& data) const;
  std::string render_in_layout(const std::string& name, const PageSources& page) const;

  // As render_in_layout(), with the list section `section` drawn from
  // `rows` (each row a value of the section, its fields by name). Where the
  // section was compiled for these fields, the rows are drawn straight from
  // the table; elsewhere they become general template data first. Either
  // way the bytes are the same. `page_wide` may be null.
  std::string render_in_layout(const std::string& name, mustache::data data,
                               const std::string& section, const RowTable& rows,
                               const PageValue* page_wide = nullptr) const;

  // A value every template sees unless its own data has the same name.
  void set_global(const std::string& name, mustache::data value);
  // A section lambda every template sees: `{{#name}}...{{/name}}` draws
  // format(what the section draws), unescaped.
  void set_filter(const std::string& name, std::function<std::string(std::string_view)> format);

  // Compiles the list section `section` for rows with `fields` in every
  // template where it can be compiled (the others keep the general path).
  void compile_rows(const std::string& section, const std::vector<std::string>& fields);
  // Off: every list goes through the general template data (to compare
  // both paths). On by default.
  void set_compiled_rows(bool on) { compiled_rows_ = on; }
  // Off: every page goes through the general renderer (to compare both
  // paths). On by default.
  void set_compiled_pages(bool on) { compiled_pages_ = on; }

 private:
  struct Entry;
  const Entry& entry(const std::string& name) const;
  const Entry& page_entry(const std::string& name) const;
  // `extra`: bytes the page holds beyond its template's own text (a
  // compiled list's rows), so the page is written into room reserved once.
  std::string render_entry(const Entry& entry, const std::string& name, const PageSources& page,
                           std::size_t extra = 0) const;
  std::string render_general(const Entry& entry, const std::string& name, const PageSources& page,
                             std::size_t extra) const;

  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> in_layout_;
  mustache::data globals_{mustache::data::type::object};
  std::vector<TemplateFilter> filters_;
  bool compiled_rows_ = true;
  bool compiled_pages_ = true;
};

}  // namespace orvalis
