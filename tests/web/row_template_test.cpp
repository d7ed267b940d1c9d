// Compiled list sections draw exactly what the general renderer draws for
// the same rows, and sections the compiled path cannot draw exactly are
// left to the general renderer.
#include "web/row_template.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "web/templates.h"

namespace orvalis {
namespace {

struct Caso {
  const char* nombre;
  const char* texto;
  bool se_compila;
};

// Page shapes around a list section `filas` of rows with fields a, b, c.
const Caso kCasos[] = {
    {"tabla",
     "<tbody>\n  {{#filas}}\n  <tr><td>{{a}}</td><td>{{{b}}}</td><td>{{& c}}</td></tr>\n"
     "  {{/filas}}\n</tbody>\n",
     true},
    {"al final sin salto de línea", "x\n\t{{#filas}}\n\t<li>{{a}}</li>\n\t{{/filas}}", true},
    {"al principio", "{{#filas}}\n{{a}}|{{ b }}\n{{/filas}}\nfin", true},
    {"dentro de otra sección que cierra en la línea siguiente",
     "{{#hay}}\n<ul>\n  {{#filas}}\n  <li>{{a}}</li>\n  {{/filas}}\n{{/hay}}\nfin\n", true},
    {"dentro de otra sección inversa",
     "{{^nada}}\n  {{#filas}}\n  <li>{{a}}</li>\n  {{/filas}}\n  {{/nada}}\n", true},
    {"filas de varias líneas, una en blanco",
     "<table>\n    {{#filas}}\n    <tr>\n      {{c}}\n    </tr>\n    {{/filas}}\n    \n</table>",
     true},
    {"en línea", "<ul>{{#filas}}<li>{{a}}</li>{{/filas}}</ul>", false},
    {"con otra sección dentro", "  {{#filas}}\n  {{#a}}x{{/a}}\n  {{/filas}}\n", false},
    {"nombrada también fuera", "{{^filas}}nada{{/filas}}\n  {{#filas}}\n  {{a}}\n  {{/filas}}\n",
     false},
    {"con un campo que no es de la fila", "  {{#filas}}\n  {{titulo}}\n  {{/filas}}\n", false},
    {"sin líneas dentro", "{{#filas}}\n{{/filas}}\n", false},
    {"con texto tras el cierre", "  {{#filas}}\n  {{a}}\n  {{/filas}}</p>\n", false},
};

const std::vector<std::string> kCampos = {"a", "b", "c"};

RowTable tabla(int filas) {
  const std::vector<std::vector<std::string>> valores = {
      {"Peñalosa Ñúñez", "<b>crudo</b>", ""},
      {"<script>&\"'", "a & b", "   "},
      {"", "línea\nsegunda", "O'Brien \"Jr\" <&>"},
  };
  RowTable t(kCampos);
  for (int i = 0; i < filas; ++i) {
    for (const std::string& v : valores[static_cast<std::size_t>(i) % valores.size()]) t.add(v);
  }
  return t;
}

class RowTemplateTest : public ::testing::Test {
 protected:
  RowTemplateTest() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("orvalis-filas-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~RowTemplateTest() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(RowTemplateTest, CompiledSectionsDrawWhatTheGeneralRendererDraws) {
  write("layout.html", "<html>\n{{{contenido}}}\n</html>\n");
  for (std::size_t i = 0; i < std::size(kCasos); ++i) {
    write("pagina" + std::to_string(i) + ".html", kCasos[i].texto);
  }
  Templates compilado(dir_);
  compilado.compile_rows("filas", kCampos);
  Templates general(dir_);
  general.compile_rows("filas", kCampos);
  general.set_compiled_rows(false);
  for (std::size_t i = 0; i < std::size(kCasos); ++i) {
    SCOPED_TRACE(kCasos[i].nombre);
    EXPECT_EQ(RowTemplate::compile(kCasos[i].texto, "filas", kCampos).has_value(),
              kCasos[i].se_compila);
    for (int filas : {0, 1, 3, 7}) {
      SCOPED_TRACE(filas);
      const auto datos = [] {
        mustache::data d{mustache::data::type::object};
        d.set("hay", mustache::data{mustache::data::type::bool_true});
        d.set("titulo", "título");
        return d;
      };
      const std::string pagina = "pagina" + std::to_string(i) + ".html";
      const std::string esperado = general.render_in_layout(pagina, datos(), "filas", tabla(filas));
      EXPECT_EQ(compilado.render_in_layout(pagina, datos(), "filas", tabla(filas)), esperado);
      // The general path is the library's own rendering of the rows as data.
      mustache::data con_filas = datos();
      con_filas.set("filas", tabla(filas).to_data());
      EXPECT_EQ(general.render_in_layout(pagina, con_filas), esperado);
    }
  }
}

TEST_F(RowTemplateTest, RowsWithOtherFieldsTakeTheGeneralPath) {
  write("lista.html", "<ul>\n  {{#filas}}\n  <li>{{a}}</li>\n  {{/filas}}\n</ul>\n");
  Templates t(dir_);
  t.compile_rows("filas", kCampos);
  RowTable otras({"a", "z"});
  otras.add("<uno>");
  otras.add("zeta");
  EXPECT_EQ(t.render_in_layout("lista.html", mustache::data{mustache::data::type::object}, "filas",
                               otras),
            "<ul>\n  <li>&lt;uno&gt;</li>\n</ul>\n");
}

TEST(HtmlEscapeTest, EscapesAsThePageTemplatesDo) {
  for (const std::string texto : {"a<b>&\"c'd\u00f1", "", "&", "sin nada", "<<>>'", "fin\""}) {
    std::string out = "x";
    append_html_escaped(out, texto);
    EXPECT_EQ(out, "x" + kainjow::mustache::html_escape(texto)) << texto;
  }
}

}  // namespace
}  // namespace orvalis
