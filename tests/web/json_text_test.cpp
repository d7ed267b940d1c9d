#include "web/json_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvalis {
namespace {

// Whatever the text, the bytes are the library's own for the same value
// (the search route's answers were written by it before).
TEST(JsonTextTest, WritesStringsAsTheJsonLibraryDumpsThem) {
  const std::string casos[] = {"",
                               "Pérez Núñez",
                               "ana@ejemplo.com",
                               "2026-03-01 10:20:00",
                               "dice \"hola\"",
                               "c:\\carpeta",
                               "línea\nnueva\ty\r\x01\x1f",
                               "borrar\x7f",
                               "\xff",
                               "corto \xc3",
                               "\xed\xa0\x80",
                               "\xc0\xaf",
                               "😀 ok",
                               "mezcla \xe2\x82 y \"comillas\""};
  for (const std::string& s : casos) {
    std::string out;
    append_json_string(out, s);
    EXPECT_EQ(out, nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << s;
  }
  std::string out = "[";
  append_json_string_or_null(out, std::nullopt);
  out += ",";
  append_json_string_or_null(out, std::string("x"));
  EXPECT_EQ(out, "[null,\"x\"");
}

}  // namespace
}  // namespace orvalis
