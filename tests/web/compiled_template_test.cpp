// Pages drawn by the compiled templates must be byte for byte what the
// general renderer draws for the same values: a table of the renderer's
// corner cases, then every real template, alone and in the layout, with
// many generated data sets (flash messages, users of each role, the menu,
// the clinic switcher, HTML-special, accented and blank values, numbers,
// missing values) over the real display filters.
#include "web/compiled_template.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "shell/template_filters.h"
#include "web/templates.h"

namespace orvalis {
namespace {

using nlohmann::json;

// A scratch folder for template files, with a random number in its name so that test processes
// running side by side do not share it; it is deleted with its contents on destruction.
class TemplateDir {
 public:
  TemplateDir() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("orvalis-compiled-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~TemplateDir() { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the file is complete when
    // write() returns.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Registers the real display filters. Templates with {{#fecha_corta}} or {{#hora_corta}} sections
// need this before they are drawn.
void add_filters(Templates& t) {
  t.set_filter("fecha_corta", [](std::string_view s) { return formatear_fecha_corta(s); });
  t.set_filter("hora_corta", [](std::string_view s) { return formatear_hora_corta(s); });
}

// Both renderings of one page; a failure of the general one must be one of
// the compiled path too.
struct Drawn {
  // The page's bytes, or "error: " and the message when drawing threw a TemplateError; the same
  // holds for general.
  std::string compiled;
  std::string general;
};

// Draws one page twice through the same Templates object, switching only the compiled setting
// between the two, so any difference comes from the drawing path.
Drawn draw_both(Templates& t, const std::string& name, const PageSources& page, bool in_layout) {
  const auto draw = [&](bool compiled) {
    t.set_compiled_pages(compiled);
    // Turning the error into text lets the callers compare failures like pages: both paths must
    // fail with the same message. Other exception types pass through and fail the test.
    try {
      return in_layout ? t.render_in_layout(name, page) : t.render(name, page);
    } catch (const TemplateError& e) {
      return std::string("error: ") + e.what();
    }
  };
  // Braced initialisation runs left to right, so the compiled drawing comes first.
  Drawn d{draw(true), draw(false)};
  // Leaves the compiled path on for whatever draws next, whichever setting was there before.
  t.set_compiled_pages(true);
  return d;
}

// Page-wide values with characters that need escaping (an apostrophe, angle brackets, an
// ampersand) and accented letters.
PageValue sample_page_wide() {
  PageValue wide = PageValue::object();
  wide.set("prefix", "/clínica");
  PageValue usuario = PageValue::object();
  usuario.set("role", "medico");
  usuario.set("display_name", "Dra. O'Neil <Ñ>");
  wide.set("usuario", std::move(usuario));
  PageValue nav = PageValue::list();
  for (const char* texto : {"Inicio", "Pacientes & más"}) {
    PageValue item = PageValue::object();
    item.set("texto", texto);
    // True for "Inicio" only, so a section on activo draws for one menu entry and is skipped for
    // the other.
    item.set("activo", PageValue::flag(texto[0] == 'I'));
    nav.push_back(std::move(item));
  }
  wide.set("nav", std::move(nav));
  return wide;
}

// The table holds no expected output: the general renderer's page is the reference, so a new case
// needs only a label, a template and its data.
TEST(CompiledTemplateTest, CornerCasesOfTheGeneralRendererDrawTheSame) {
  struct Case {
    const char* what;
    const char* text;
    json data;
  };
  // nlohmann reads a braced list whose items are all pairs starting with a text as an object, so
  // this is {"l": [{"a": "1"}, {"a": "<2>"}]}.
  const json lista = {{"l", {{{"a", "1"}}, {{"a", "<2>"}}}}};
  // The values sit at the edges of the renderer's rules: u is the largest 64-bit unsigned number,
  // which no signed one can hold, g needs an exponent, and the line-ending case mixes CRLF with a
  // lone CR.
  const std::vector<Case> cases = {
      {"standalone section lines", "<ul>\n  {{#l}}\n  <li>{{a}}</li>\n  {{/l}}\n</ul>\n", lista},
      {"empty list leaves its indent",
       "<ul>\n  {{#l}}\n  <li>{{a}}</li>\n  {{/l}}\n</ul>\n",
       {{"l", json::array()}}},
      {"false and missing sections",
       " {{#f}}\nx\n {{/f}}\n{{^f}}no{{/f}}\n{{#m}}y{{/m}}|\n",
       {{"f", false}}},
      {"CRLF and lone CR", "a\r\n  {{#t}}\r\n b\r  {{/t}}\r\nc\r", {{"t", true}}},
      {"blank value on a section line",
       "{{#t}}{{b}}{{/t}}\nnext\n  {{#t}} {{/t}}  \nend",
       {{"t", true}, {"b", "  \t"}}},
      {"text on a section line stays", "  {{#t}}x{{/t}}\n{{#t}}\n{{/t}}z", {{"t", true}}},
      {"escaping and raw", "{{e}}|{{{e}}}|{{& e}}|{{ e }}", {{"e", "<a href=\"x\">'&'</a>"}}},
      {"numbers as their JSON text",
       "{{i}} {{n}} {{u}} {{f}} {{g}} {{#i}}yes{{/i}}{{^z}}0{{/z}}",
       {{"i", 42}, {"n", -7}, {"u", 18446744073709551615ULL}, {"f", 1.5}, {"g", 1e21}, {"z", 0}}},
      {"truthiness",
       "{{#s}}s{{/s}}{{^s}}!s{{/s}}{{#o}}o{{/o}}{{^o}}!o{{/o}}{{#n}}n{{/n}}{{^n}}!n{{/n}}",
       {{"s", ""}, {"o", json::object()}, {"n", nullptr}}},
      {"booleans, lists and objects draw nothing as variables",
       "[{{t}}{{l}}{{o}}]",
       {{"t", true}, {"l", {1, 2}}, {"o", {{"a", 1}}}}},
      {"dot in lists of texts and numbers",
       "{{#l}}<{{.}}>{{/l}}{{#s}}({{.}}){{/s}}",
       {{"l", {"a&b", 2, 2.25, true}}, {"s", "texto"}}},
      {"dotted names resolve per context",
       "{{#in}}{{a.b}}|{{a.c}}|{{x.y}}{{/in}}|{{a.}}|{{.a}}",
       {{"a", {{"b", "outer-b"}, {"c", "outer-c"}}},
        {"in", {{"a", {{"b", "inner-b"}}}}},
        {"x", {{"y", "xy"}}}}},
      {"section on a text pushes it",
       "{{#s}}{{.}}-{{s}}-{{other}}{{/s}}",
       {{"s", "é"}, {"other", "o"}}},
      {"nested lists reach outer names",
       "{{#l}}{{#m}}{{a}}{{b}}{{top}};{{/m}}{{/l}}",
       {{"top", "T"}, {"l", {{{"a", "A"}, {"m", {{{"b", "B"}}, {{"a", "a2"}}}}}}}}},
      {"inverted with false pushes nothing visible",
       "{{^f}}{{.}}{{x}}{{/f}}",
       {{"f", false}, {"x", "X"}}},
      {"comments", "a\n  {{! nada }}\nb{{!x}}c\n", json::object()},
      {"whitespace in tags", "{{# t }}[{{  v  }}]{{/ t }}{{{ v }}}", {{"t", true}, {"v", "<v>"}}},
      {"empty tag name", "[{{}}]", {{"", "vacío"}}},
      {"display filters",
       "{{#l}}\n  {{#fecha_corta}}{{d}}{{/fecha_corta}} "
       "{{#hora_corta}}{{d}}{{/hora_corta}}\n{{/l}}",
       {{"l", {{{"d", "2024-03-07T09:05:00"}}, {{"d", "no es fecha <b>"}}, json::object()}}}},
      {"a page value hides a filter",
       "{{#fecha_corta}}{{d}}{{/fecha_corta}}",
       {{"fecha_corta", {{"d", "propio"}}}, {"d", "2024-03-07"}}},
      {"page-wide values under the page's own",
       "{{prefix}}|{{usuario.role}}|{{usuario.display_name}}|{{#nav}}{{texto}}{{#activo}}*{{/"
       "activo}},{{/nav}}",
       {{"usuario", {{"role", "propio"}}}}},
      {"page-wide values alone",
       "{{prefix}}|{{usuario.role}}|{{#usuario}}{{display_name}}{{/usuario}}", json::object()},
      {"a list as the page's own values hides the page-wide ones",
       "{{#.}}{{.}}{{/.}}|{{prefix}}",
       {1, "dos"}},
      {"other delimiters", "{{=<% %>=}}<%a%>{{a}}", {{"a", "<x>"}}},
  };
  TemplateDir dir;
  // The index names the file (caso0.html, caso1.html and so on), and the drawing loop below
  // rebuilds the same name from it.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    dir.write("caso" + std::to_string(i) + ".html", cases[i].text);
  }
  Templates t(dir.path());
  add_filters(t);
  // Passed by pointer, as each case's data is, so both must stay alive while the pages are drawn.
  const PageValue wide = sample_page_wide();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Adds the case's label to a failure, which would otherwise show only the two texts.
    SCOPED_TRACE(cases[i].what);
    const Drawn d = draw_both(t, "caso" + std::to_string(i) + ".html",
                              {.json = &cases[i].data, .page_wide = &wide}, false);
    EXPECT_EQ(d.compiled, d.general);
  }
  // compile() turns down changed delimiters, partials, and sections left open or closed under
  // another name. The "other delimiters" case above still expects the same page from both
  // settings.
  EXPECT_FALSE(CompiledTemplate::compile("{{=<% %>=}}<%a%>"));
  EXPECT_FALSE(CompiledTemplate::compile("{{ > pie}}"));
  EXPECT_FALSE(CompiledTemplate::compile("{{#a}}x"));
  EXPECT_FALSE(CompiledTemplate::compile("{{#a}}x{{/b}}"));
  // The closed twin of the refused "{{#a}}x" shows that the missing end tag causes the refusal,
  // not the section.
  EXPECT_TRUE(CompiledTemplate::compile("{{#a}}x{{/a}}"));
}

TEST(CompiledTemplateTest, LambdasInThePageDataFallBackToTheGeneralRenderer) {
  TemplateDir dir;
  dir.write("p.html",
            "{{#mayus}}hola {{n}}{{/mayus}}|{{fn}}|{{#fecha_corta}}{{d}}{{/fecha_corta}}");
  Templates t(dir.path());
  add_filters(t);
  mustache::data data{mustache::data::type::object};
  // A lambda2 receives the section's raw text and a renderer: "hola {{n}}" is first drawn to "hola
  // ana", then put in capitals.
  data.set("mayus", mustache::lambda2{[](const std::string& text, const mustache::renderer& r) {
             std::string out = r(text);
             // toupper is undefined for negative values, which a plain char above 127 can be,
             // hence the cast to unsigned char.
             for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return out;
           }});
  // The returned text is itself drawn as a template and then escaped: "<{{n}}>" becomes "<ana>"
  // and reaches the page as "&lt;ana&gt;".
  data.set("fn", mustache::lambda{[](const std::string&) { return std::string("<{{n}}>"); }});
  data.set("n", "ana");
  data.set("d", "2024-03-07");
  const Drawn d = draw_both(t, "p.html", {.data = &data}, false);
  EXPECT_EQ(d.compiled, d.general);
  // Spelled out because the comparison alone would also pass if both paths failed with the same
  // error.
  EXPECT_EQ(d.general, "HOLA ANA|&lt;ana&gt;|07/03/2024");
}

// --- every real template, with generated data

// The names a template's tags use, each part of a dotted name on its own.
std::vector<std::string> tag_names(const std::string& text) {
  // The set drops repeated names and sorts the rest, so the result does not depend on where the
  // tags stand in the text.
  std::set<std::string> names;
  for (std::size_t pos = text.find("{{"); pos != std::string::npos;
       pos = text.find("{{", pos + 2)) {
    const auto close = text.find("}}", pos + 2);
    // An opening without a close ends the scan; the names found so far are kept.
    if (close == std::string::npos) break;
    std::string tag = text.substr(pos + 2, close - pos - 2);
    // Strips the tag's marks and spaces. From "{{{ v }}}" the cut above gives "{ v ", this loop
    // leaves "v ", and the next one "v". A comment is emptied whole, so its words do not become
    // names.
    while (!tag.empty() && std::string("{#^/&! ").find(tag.front()) != std::string::npos) {
      if (tag.front() == '!') tag.clear();
      if (!tag.empty()) tag.erase(0, 1);
    }
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '}')) tag.pop_back();
    std::size_t start = 0;
    // Splits at the dots: "usuario.role" gives "usuario" up to position 7, then the search from 8
    // finds no dot and takes "role" as the last part.
    for (std::size_t dot = tag.find('.'); start <= tag.size(); dot = tag.find('.', start)) {
      const std::string part = tag.substr(start, dot == std::string::npos ? dot : dot - start);
      // Empty parts, as after the dot in "a.", are dropped. Leaving out "contenido" means no
      // generated value ever carries that name.
      if (!part.empty() && part != "contenido") names.insert(part);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  return {names.begin(), names.end()};
}

// Generates page data from a seed: the same names, seed and order of calls give the same values.
// All methods draw from the one rng_, so an added, removed or moved draw changes everything
// generated after it.
class DataMaker {
 public:
  DataMaker(std::vector<std::string> names, unsigned seed) : names_(std::move(names)), rng_(seed) {}

  json page() { return object(0); }

  PageValue page_wide() {
    PageValue wide = PageValue::object();
    wide.set("prefix", pick({"", "/sede-norte", "/a&b"}));
    wide.set("static", pick({"/static", "/sede-norte/static"}));
    PageValue mensajes = PageValue::list();
    // n is drawn once, in the loop's initialiser; calling count() in the condition would draw a
    // new limit on each pass. Here it gives none to two messages.
    for (int i = 0, n = count(3); i < n; ++i) {
      PageValue m = PageValue::object();
      m.set("clase", pick({"danger", "success", "info"}));
      m.set("categoria", pick({"error", "success", "message"}));
      m.set("mensaje", text());
      mensajes.push_back(std::move(m));
    }
    wide.set("mensajes", std::move(mensajes));
    // About one page in four stops here and has no user, logout link, menu or clinic switcher,
    // though prefix, static and the messages are already set.
    if (chance(4)) return wide;  // anonymous
    PageValue usuario = PageValue::object();
    usuario.set("username", text());
    usuario.set("display_name", text());
    const std::string role = pick({"medico", "secretaria", "admin"});
    usuario.set("role", role);
    // Derived from the role, so the two never contradict each other.
    usuario.set("is_admin", PageValue::flag(role == "admin"));
    usuario.set("clinica_id", pick({"1", "default"}));
    wide.set("usuario", std::move(usuario));
    if (!chance(3)) wide.set("logout_url", "/logout");
    if (!chance(3)) wide.set("active_clinica_nombre", text());
    PageValue nav = PageValue::list();
    const int entries = count(4);
    // Ranges from 0 to entries inclusive; the top value matches no index, so with three entries a
    // draw of 3 gives a menu without an active one.
    const int active = count(entries + 1);
    for (int i = 0; i < entries; ++i) {
      PageValue item = PageValue::object();
      item.set("texto", text());
      item.set("url", "/x?a=1&b=" + std::to_string(i));
      item.set("activo", PageValue::flag(i == active));
      nav.push_back(std::move(item));
    }
    wide.set("nav", std::move(nav));
    if (!chance(3)) {
      PageValue selector = PageValue::object();
      PageValue clinicas = PageValue::list();
      // Always one to three clinics, so the list in a switcher is never empty.
      for (int i = 0, n = 1 + count(3); i < n; ++i) {
        PageValue c = PageValue::object();
        const std::string nombre = text();
        c.set("id", std::to_string(i));
        c.set("nombre", nombre);
        c.set("url", "/switch_clinica/" + std::to_string(i));
        c.set("activa", PageValue::flag(i == 0));
        // Only the first clinic, the active one, can supply the current name, and about a third of
        // the switchers go without it, which covers the missing value.
        if (i == 0 && !chance(3)) selector.set("actual", nombre);
        clinicas.push_back(std::move(c));
      }
      selector.set("clinicas", std::move(clinicas));
      wide.set("selector_clinica", std::move(selector));
    }
    return wide;
  }

 private:
  // True about once in one_in draws; one_in must not be zero.
  bool chance(int one_in) { return rng_() % one_in == 0; }
  // Gives 0 to below - 1. The check keeps a zero out of the modulo, which would be undefined.
  int count(int below) { return below <= 0 ? 0 : static_cast<int>(rng_() % below); }
  // Needs at least one option, since it dereferences the list even when count() returns 0.
  std::string pick(std::initializer_list<const char*> options) {
    return *(options.begin() + count(static_cast<int>(options.size())));
  }
  // Mixes texts that need escaping, blank ones, a line break, and dates with and without a time
  // for the display filters.
  std::string text() {
    return pick({"José Peñalosa Ñúñez", "O'Brien <b>&\"Jr\"</b>", "", "  ", "\t", "línea\nsegunda",
                 "2026-03-07T09:05:00", "2024-03-07", "x", "<script>'</script>"});
  }
  json value(int depth) {
    // Below depth 3 all ten outcomes are possible; from there on only the first seven, which are
    // plain values. That ends the recursion: a page's value can hold an object, that one another,
    // and that one a third, whose values are all plain.
    switch (rng_() % (depth > 2 ? 7 : 10)) {
      case 0:
      case 1:
        return text();
      case 2:
        // Whole numbers run from -10 to 989, so zero and negatives occur. Fractions are eighths,
        // which binary holds exactly: 13 gives 1.625.
        return chance(2) ? json(count(1000) - 10) : json(count(100) / 8.0);
      case 3:
        return true;
      case 4:
        return false;
      case 5:
        return nullptr;
      case 6:
        return text();
      case 7:
        return object(depth + 1);
      default: {
        json list = json::array();
        for (int i = 0, n = count(4); i < n; ++i) {
          // About one item in five is a bare text, so a single list can mix texts with rows.
          list.push_back(chance(5) ? json(text()) : object(depth + 1));
        }
        return list;
      }
    }
  }
  // The page's own values take about half the names; a nested object (a
  // row, a section's value) a few of them.
  json object(int depth) {
    json out = json::object();
    if (depth == 0) {
      for (const auto& name : names_) {
        // Names left out here stay missing from the page's own values, so their tags must be
        // looked up in the page-wide values or draw as missing.
        if (chance(2)) out[name] = value(depth);
      }
      return out;
    }
    for (int i = 0, n = count(6); i < n; ++i) {
      // Up to five draws; a name drawn twice keeps the later value. The list of names cannot be
      // empty here, because nested objects are only reached through a name at depth 0.
      out[names_[count(static_cast<int>(names_.size()))]] = value(depth);
    }
    return out;
  }

  std::vector<std::string> names_;
  std::mt19937 rng_;
};

TEST(CompiledTemplateTest, EveryRealTemplateDrawsTheSameBytesWithGeneratedData) {
  const std::filesystem::path dir = std::filesystem::path(ORVALIS_SOURCE_DIR) / "src" / "templates";
  Templates t(dir);
  add_filters(t);
  std::string layout;
  {
    std::ifstream in(dir / "layout.html", std::ios::binary);
    layout.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Checked first because draw_both() turns errors into text, so two equal failures would count as
  // a match.
  ASSERT_TRUE(t.has("layout.html"));
  // Numbers the templates for the seed below. Directory iteration has no fixed order, so a
  // template's number, and with it the data of a given seed, can differ between machines.
  unsigned page = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) {
    if (!item.is_regular_file() || item.path().extension() != ".html") continue;
    // The path below the templates folder, with forward slashes on any platform, as render() is
    // given it.
    const std::string name = std::filesystem::relative(item.path(), dir).generic_string();
    std::ifstream in(item.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // The names of the page, its pieces and the layout's.
    std::string all = text + layout;
    for (const auto& piece : std::filesystem::recursive_directory_iterator(dir)) {
      if (piece.path().filename().string().starts_with("_")) {
        std::ifstream p(piece.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(p), {});
      }
    }
    const std::vector<std::string> names = tag_names(all);
    ++page;
    for (unsigned seed = 1; seed <= 60; ++seed) {
      // Spreads the seeds so that no two template and seed pairs share one while there are fewer
      // than 7919 templates: for template 3, seed 1 gives 7922 and seed 2 gives 15841.
      DataMaker make(names, seed * 7919 + page);
      // Drawn before the page-wide values from the same generator; swapping the two lines would
      // change the data of every seed.
      const json own = make.page();
      const PageValue wide = make.page_wide();
      for (const bool in_layout : {true, false}) {
        const Drawn d = draw_both(t, name, {.json = &own, .page_wide = &wide}, in_layout);
        // Stops at the first difference, since one fault could otherwise repeat over many seeds.
        // The message carries the page's own values, so that part of the case can be rebuilt from
        // the output.
        ASSERT_EQ(d.compiled, d.general) << name << (in_layout ? " in the layout" : "") << ", seed "
                                         << seed << ", data " << own.dump();
      }
    }
  }
}

}  // namespace
}  // namespace orvalis
