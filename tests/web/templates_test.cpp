#include "web/templates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace orvalis {
namespace {

class TemplatesTest : public ::testing::Test {
 protected:
  TemplatesTest() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("orvalis-tpl-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_ / "admin");
  }
  ~TemplatesTest() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(TemplatesTest, RendersWithEscapingIncludesAndGlobals) {
  write("_pie.html", "[{{firma}}]");
  write("pagina.html",
        "{{titulo}}|{{{crudo}}}|{{> pie}}|{{#lista}}{{.}},{{/lista}}|{{^nada}}vacío{{/nada}}");
  write("admin/panel.html", "panel {{firma}} {{> admin/fila}}");
  write("admin/_fila.html", "<fila>");
  Templates t(dir_);
  t.set_global("firma", mustache::data{"global"});
  EXPECT_TRUE(t.has("admin/panel.html"));
  const nlohmann::json data = {
      {"titulo", "<b>&</b>"}, {"crudo", "<i>"}, {"lista", {1, "dos"}}, {"nada", nullptr}};
  EXPECT_EQ(t.render("pagina.html", to_mustache(data)),
            "&lt;b&gt;&amp;&lt;/b&gt;|<i>|[global]|1,dos,|vacío");
  EXPECT_EQ(t.render("admin/panel.html", to_mustache({{"firma", "propia"}})),
            "panel propia <fila>");
}

TEST_F(TemplatesTest, DataMovedInRendersAsDataCopiedIn) {
  // Rows built with the moving helpers give the same bytes as the library's
  // copying set() and push_back(), a name set twice keeps the later value,
  // and values given to what is not an object or a list are dropped as the
  // library drops them.
  write("lista.html",
        "{{titulo}}:{{#filas}}<tr><td>{{nombre}}</td><td>{{nota}}</td></tr>\n{{/filas}}{{^filas}}-"
        "{{/filas}}");
  Templates t(dir_);
  const auto hacer = [](bool mover, int n) {
    mustache::data filas{mustache::data::type::list};
    for (int i = 0; i < n; ++i) {
      mustache::data fila{mustache::data::type::object};
      const std::string nombre = "P\u00e9rez <" + std::to_string(i) + "> & \"hijos\"";
      if (mover) {
        set_moved(fila, "nombre", mustache::data{"antes"});
        set_moved(fila, "nombre", mustache::data{nombre});
        set_moved(fila, "nota", mustache::data{std::string(40, 'x')});
        push_back_moved(filas, std::move(fila));
      } else {
        fila.set("nombre", mustache::data{nombre});
        fila.set("nota", mustache::data{std::string(40, 'x')});
        filas.push_back(fila);
      }
    }
    mustache::data pagina = to_mustache({{"titulo", "Lista"}});
    if (mover) {
      set_moved(pagina, "filas", std::move(filas));
    } else {
      pagina.set("filas", filas);
    }
    return pagina;
  };
  for (int n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(t.render("lista.html", hacer(true, n)), t.render("lista.html", hacer(false, n)));
  }
  EXPECT_EQ(t.render("lista.html", hacer(true, 1)),
            "Lista:<tr><td>P\u00e9rez &lt;0&gt; &amp; &quot;hijos&quot;</td><td>" +
                std::string(40, 'x') + "</td></tr>\n");
  mustache::data texto{"no es un objeto"};
  set_moved(texto, "x", mustache::data{"y"});
  push_back_moved(texto, mustache::data{"y"});
  EXPECT_TRUE(texto.is_string());
  EXPECT_EQ(texto.string_value(), "no es un objeto");
}

TEST_F(TemplatesTest, FalseAndEmptyTextHideSections) {
  write("s.html", "{{#a}}A{{/a}}{{#b}}B{{/b}}{{#c}}C{{/c}}{{^d}}D{{/d}}");
  Templates t(dir_);
  EXPECT_EQ(t.render("s.html", to_mustache({{"a", false}, {"b", true}, {"c", nullptr}})), "BD");
}

TEST_F(TemplatesTest, LambdaFiltersFormatTheirRenderedContent) {
  write("f.html", "{{#mayus}}{{v}}{{/mayus}}");
  Templates t(dir_);
  t.set_global("mayus", mustache::data{mustache::lambda2{
                            [](const std::string& text, const mustache::renderer& render) {
                              std::string s = render(text);
                              for (char& c : s) c = static_cast<char>(std::toupper(c));
                              return s;
                            }}});
  EXPECT_EQ(t.render("f.html", to_mustache({{"v", "a<b"}})), "A&LT;B");
}

TEST_F(TemplatesTest, ReportsBrokenTemplates) {
  write("roto.html", "{{#abierta}}sin cerrar");
  EXPECT_THROW(Templates{dir_}, TemplateError);
  std::filesystem::remove(dir_ / "roto.html");
  write("incluye.html", "{{> inexistente}}");
  EXPECT_THROW(Templates{dir_}, TemplateError);
  std::filesystem::remove(dir_ / "incluye.html");
  Templates t(dir_);
  EXPECT_THROW(t.render("otra.html", mustache::data{}), TemplateError);
}

TEST_F(TemplatesTest, RendersFromManyThreadsAtOnce) {
  write("p.html", "{{#items}}<{{.}}>{{/items}}");
  Templates t(dir_);
  nlohmann::json items = nlohmann::json::array();
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    items.push_back(i);
    expected += "<" + std::to_string(i) + ">";
  }
  const mustache::data data = to_mustache({{"items", items}});
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        if (t.render("p.html", data) != expected) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvalis
