/*
 * Reads a folder of HTML templates, expands their includes and merges each page into the layout,
 * all at construction. The render functions then pick a stored entry, plain or already in the
 * layout, and pass it to render_entry, which tries the compiled form and falls back to the general
 * renderer. Both draw with the same globals and filters, so those are registered before renderings
 * start. compile_rows gives an entry a second page whose list is one raw placeholder, which the
 * table overload of render_in_layout fills.
 */
#include "web/templates.h"

#include <fstream>
#include <optional>
#include <sstream>

namespace orvalis {

// A parsed template and spare copies of it: the library's render() is not
// const, so each rendering takes a copy of its own out of the pool and puts
// it back afterwards. The pool grows to the number of concurrent renderings.
struct Templates::Entry {
  // An unparsable text does not throw here: the callers test prototype.is_valid() and throw with
  // the template's name, which this type does not know.
  explicit Entry(const std::string& text) : source(text), prototype(text) {
    if (prototype.is_valid()) drawn = CompiledTemplate::compile(text);
  }

  // The lock covers only the pool. Copying the prototype happens outside it, so a thread that
  // finds the pool empty does not hold up the others; the prototype itself is never rendered, so
  // it stays clean for copying.
  std::unique_ptr<mustache::mustache> acquire() {
    {
      std::lock_guard lock(mutex);
      if (!spare.empty()) {
        auto t = std::move(spare.back());
        spare.pop_back();
        return t;
      }
    }
    return std::make_unique<mustache::mustache>(prototype);
  }
  void release(std::unique_ptr<mustache::mustache> t) {
    std::lock_guard lock(mutex);
    spare.push_back(std::move(t));
  }

  // A list section compiled for rows: the page with the section's lines
  // replaced by a raw placeholder, and what fills the placeholder.
  struct CompiledRows {
    // The names given to compile_rows. A table is drawn through this form only when its own fields
    // compare equal to them.
    std::vector<std::string> fields;
    RowTemplate rows;
    std::string placeholder;
    std::unique_ptr<Entry> page;
  };

  std::string source;  // the text with its includes expanded
  mustache::mustache prototype;
  std::optional<CompiledTemplate> drawn;  // nullopt: the general renderer only
  std::mutex mutex;
  std::vector<std::unique_ptr<mustache::mustache>> spare;
  std::map<std::string, CompiledRows, std::less<>> compiled;  // by section
};

namespace {

// Turns a template that includes itself, directly or in a circle, into an error instead of endless
// recursion. The owner's text is depth 0, so eight nested levels pass and the ninth throws.
constexpr int kMaxIncludeDepth = 8;
constexpr std::string_view kLayoutName = "layout.html";
// Matched as exact text: a layout that writes the tag with inner spaces is not recognised, and
// pages are then drawn without it.
constexpr std::string_view kContentTag = "{{{contenido}}}";

// Appends the renderer's pieces to a string (cheaper than a string stream).
struct StringSink {
  std::string& out;
  StringSink& operator<<(const std::string& piece) {
    out += piece;
    return *this;
  }
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TemplateError("no se puede leer la plantilla " + path.string());
  std::ostringstream ss;
  // For an empty file this insertion sets the fail bit of `ss`, which str() ignores, so the result
  // is an empty string and not an error.
  ss << in.rdbuf();
  return ss.str();
}

// Replaces each `{{> name}}` by the text of the piece it names.
std::string expand_includes(const std::string& text, const std::map<std::string, std::string>& raw,
                            const std::string& owner, int depth) {
  if (depth > kMaxIncludeDepth) {
    throw TemplateError("inclusiones demasiado profundas en " + owner);
  }
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto open = text.find("{{>", pos);
    if (open == std::string::npos) break;
    const auto close = text.find("}}", open);
    // An include tag that is never closed stays in the text as written; the last append copies it
    // with the rest.
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    // In "a{{> x }}b" open is 1 and close is 7, so this takes the 3 characters from 4, " x ",
    // trimmed next to "x"; pos then becomes 9, the "b".
    std::string name = text.substr(open + 3, close - open - 3);
    const auto first = name.find_first_not_of(" \t");
    const auto last = name.find_last_not_of(" \t");
    name = first == std::string::npos ? std::string{} : name.substr(first, last - first + 1);
    // "x" is x.html or _x.html; "medico/x" is medico/x.html or medico/_x.html.
    auto it = raw.find(name + ".html");
    // The exact name is tried first, so x.html wins when _x.html exists too.
    if (it == raw.end()) {
      const auto slash = name.rfind('/');
      std::string piece = name;
      piece.insert(slash == std::string::npos ? 0 : slash + 1, "_");
      it = raw.find(piece + ".html");
    }
    if (it == raw.end()) {
      throw TemplateError("la plantilla " + owner + " incluye '" + name + "', que no existe");
    }
    // `raw` holds unexpanded texts, so the piece's own includes are expanded here. `owner` stays
    // the outermost template, which is the one that errors name.
    out += expand_includes(it->second, raw, owner, depth + 1);
    pos = close + 2;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The page's own values with the page-wide ones it has no value of, as
// general template data.
mustache::data merged_data(const PageSources& page) {
  // JSON wins when both sources are set. The result is a copy because page-wide values may be
  // added to it.
  mustache::data out = page.json   ? to_mustache(*page.json)
                       : page.data ? *page.data
                                   : mustache::data{mustache::data::type::object};
  if (page.page_wide && out.is_object()) {
    const auto& items = page.page_wide->items();
    std::size_t i = 0;
    for (const auto& name : page.page_wide->names()) {
      // names() and items() run in parallel, so `i` advances even when a name is skipped. A page's
      // own false still counts as a value and hides the page-wide one.
      if (!out.get(name)) set_moved(out, name, items[i].to_data());
      ++i;
    }
  }
  return out;
}

}  // namespace

void set_moved(mustache::data& object, const std::string& name, mustache::data value) {
  if (!object.is_object()) return;
  // A placeholder that costs nothing to copy takes the name; the value is
  // then moved into its place. The object is ours, so its entries may be
  // written through the library's read-only accessor.
  object.set(name, mustache::data{mustache::data::type::bool_false});
  if (const mustache::data* slot = object.get(name)) {
    *const_cast<mustache::data*>(slot) = std::move(value);
  }
}

void push_back_moved(mustache::data& list, mustache::data value) {
  // This test must come first: list_value() may only be read on data that holds a list.
  if (!list.is_list()) return;
  const_cast<mustache::list&>(list.list_value()).push_back(std::move(value));
}

mustache::data to_mustache(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      mustache::data out{mustache::data::type::object};
      for (const auto& [key, item] : value.items()) set_moved(out, key, to_mustache(item));
      return out;
    }
    case nlohmann::json::value_t::array: {
      mustache::data out{mustache::data::type::list};
      for (const auto& item : value) push_back_moved(out, to_mustache(item));
      return out;
    }
    case nlohmann::json::value_t::string:
      return mustache::data{value.get_ref<const std::string&>()};
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? mustache::data{mustache::data::type::bool_true}
                               : mustache::data{mustache::data::type::bool_false};
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Zero becomes the text "0", not false, so a section on it still shows.
      return mustache::data{value.dump()};
    default:
      return mustache::data{mustache::data::type::bool_false};
  }
}

Templates::Templates(const std::filesystem::path& dir) {
  std::map<std::string, std::string> raw;
  std::error_code ec;
  // The error_code form keeps a missing folder from throwing a filesystem_error, so callers see
  // TemplateError.
  if (!std::filesystem::is_directory(dir, ec)) {
    throw TemplateError("no existe la carpeta de plantillas " + dir.string());
  }
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) {
    if (!item.is_regular_file() || item.path().extension() != ".html") continue;
    // generic_string() writes forward slashes on every platform, which the names in includes and
    // render calls rely on.
    raw.emplace(std::filesystem::relative(item.path(), dir).generic_string(),
                read_file(item.path()));
  }
  std::map<std::string, std::string> expanded;
  // Expansion waits until every file is read, because an include may name a file that the
  // directory walk meets later.
  for (const auto& [name, text] : raw) expanded.emplace(name, expand_includes(text, raw, name, 0));
  for (const auto& [name, text] : expanded) {
    auto entry = std::make_unique<Entry>(text);
    // Included pieces get entries as well, so each must parse by itself: a piece that opens a
    // section and leaves the closing to its includer stops the load.
    if (!entry->prototype.is_valid()) {
      throw TemplateError("plantilla " + name + ": " + entry->prototype.error_message());
    }
    entries_.emplace(name, std::move(entry));
  }
  const auto layout = expanded.find(std::string(kLayoutName));
  // With no layout, or no content tag in it, in_layout_ stays empty and page_entry falls back to
  // the plain page.
  if (layout == expanded.end()) return;
  const auto slot = layout->second.find(kContentTag);
  if (slot == std::string::npos) return;
  for (const auto& [name, text] : expanded) {
    if (name == kLayoutName) continue;
    std::string merged = layout->second;
    merged.replace(slot, kContentTag.size(), text);
    auto entry = std::make_unique<Entry>(merged);
    if (!entry->prototype.is_valid()) {
      throw TemplateError("plantilla " + name +
                          " en el diseño: " + entry->prototype.error_message());
    }
    in_layout_.emplace(name, std::move(entry));
  }
}

Templates::~Templates() = default;

bool Templates::has(const std::string& name) const { return entries_.count(name) > 0; }

const Templates::Entry& Templates::entry(const std::string& name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) throw TemplateError("plantilla desconocida: " + name);
  return *it->second;
}

std::string Templates::render(const std::string& name, const mustache::data& data) const {
  return render(name, PageSources{.data = &data});
}

std::string Templates::render(const std::string& name, const PageSources& page) const {
  return render_entry(entry(name), name, page);
}

std::string Templates::render_in_layout(const std::string& name, const mustache::data& data) const {
  return render_in_layout(name, PageSources{.data = &data});
}

std::string Templates::render_in_layout(const std::string& name, const PageSources& page) const {
  return render_entry(page_entry(name), name, page);
}

const Templates::Entry& Templates::page_entry(const std::string& name) const {
  const auto it = in_layout_.find(name);
  return it == in_layout_.end() ? entry(name) : *it->second;
}

std::string Templates::render_entry(const Entry& entry, const std::string& name,
                                    const PageSources& page, std::size_t extra) const {
  if (compiled_pages_ && entry.drawn) {
    PageSources sources = page;
    sources.globals = &globals_;
    sources.filters = &filters_;
    std::string out;
    out.reserve(8192 + extra);
    // On refusal, whatever was written to `out` is dropped with it and the general renderer starts
    // from nothing.
    if (entry.drawn->render(sources, out)) return out;
  }
  return render_general(entry, name, page, extra);
}

std::string Templates::render_general(const Entry& entry, const std::string& name,
                                      const PageSources& page, std::size_t extra) const {
  const mustache::data data = merged_data(page);
  // The entry is shared; only its pool is touched, under the entry's lock.
  auto& e = const_cast<Entry&>(entry);
  auto tmpl = e.acquire();
  mustache::context<std::string> ctx{&globals_};
  // Pushed after the globals, so the page's values are looked up first and hide globals of the
  // same name.
  ctx.push(&data);
  std::string out;
  out.reserve(8192 + extra);
  StringSink sink{out};
  tmpl->render(ctx, sink);
  if (!tmpl->is_valid()) {
    // A failed rendering leaves its error in the copy: do not reuse it.
    throw TemplateError("plantilla " + name + ": " + tmpl->error_message());
  }
  e.release(std::move(tmpl));
  return out;
}

std::string Templates::render_in_layout(const std::string& name, mustache::data data,
                                        const std::string& section, const RowTable& rows,
                                        const PageValue* page_wide) const {
  const Entry& page = page_entry(name);
  if (compiled_rows_) {
    const auto compiled = page.compiled.find(section);
    if (compiled != page.compiled.end() && compiled->second.fields == rows.fields()) {
      std::string drawn = compiled->second.rows.render(rows);
      // Taken before the text is moved into `data` on the next line.
      const std::size_t extra = drawn.size();
      set_moved(data, compiled->second.placeholder, mustache::data{std::move(drawn)});
      return render_entry(*compiled->second.page, name, {.data = &data, .page_wide = page_wide},
                          extra);
    }
  }
  set_moved(data, section, rows.to_data());
  return render_entry(page, name, {.data = &data, .page_wide = page_wide});
}

void Templates::compile_rows(const std::string& section, const std::vector<std::string>& fields) {
  // The placeholder cannot be a value of any page: no page names it.
  const std::string placeholder = "__filas_compiladas_" + section;
  const auto compile = [&](Entry& e, const std::string& name) {
    // Works on the entry's original source, so a page compiled for one section keeps its other
    // lists general. No result leaves the entry as it was.
    auto rows = RowTemplate::compile(e.source, section, fields);
    if (!rows) return;
    std::string text = e.source;
    // begin() and end() are offsets into this same source, and must be used before `rows` is moved
    // into the map below.
    text.replace(rows->begin(), rows->end() - rows->begin(), rows->replacement(placeholder));
    auto page = std::make_unique<Entry>(text);
    if (!page->prototype.is_valid()) {
      throw TemplateError("plantilla " + name + ": " + page->prototype.error_message());
    }
    e.compiled.insert_or_assign(
        section, Entry::CompiledRows{fields, std::move(*rows), placeholder, std::move(page)});
  };
  for (auto& [name, e] : entries_) compile(*e, name);
  // The merged texts place the section at other offsets, so they are compiled separately.
  for (auto& [name, e] : in_layout_) compile(*e, name);
}

void Templates::set_global(const std::string& name, mustache::data value) {
  globals_.set(name, std::move(value));
}

void Templates::set_filter(const std::string& name,
                           std::function<std::string(std::string_view)> format) {
  // The general renderer sees a section lambda; the compiled one knows it
  // by this global's own value and formats directly.
  set_global(name, mustache::data{mustache::lambda2{
                       [format](const std::string& text, const mustache::renderer& render) {
                         return format(render(text));
                       }}});
  // Registering a name again replaces its filter, keeping the compiled form in step with the
  // global just overwritten.
  std::erase_if(filters_, [&](const TemplateFilter& f) { return f.name == name; });
  filters_.push_back({name, std::move(format)});
}

}  // namespace orvalis
