#include "shell/search_folding.h"

#include <gtest/gtest.h>

namespace orvalis {
namespace {

TEST(SearchFoldingTest, FoldsCaseAndSpanishMarksToOneCharacterEach) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"PÉREZ", "perez"},
           Case{"Pérez", "perez"},
           Case{"María José Núñez", "maria jose nunez"},
           Case{"GÜEMES", "guemes"},
           Case{"Ñandú", "nandu"},
           Case{"ÀÁÂÃÄÅàáâãäå", "aaaaaaaaaaaa"},
           Case{"ÇçÝýÿØø", "ccyyyoo"},
           Case{"ÆæÞþ", "ææþþ"},
           Case{"ß×÷", "ß×÷"},
           Case{"Nro 20.123.456 / 011-4444", "nro 20.123.456 / 011-4444"},
           Case{"ana@Correo.COM", "ana@correo.com"},
           Case{"%_\\", "%_\\"},            // wildcards and escapes untouched
           Case{"Ωμέγα Дом", "Ωμέγα Дом"},  // other scripts kept as they are
           Case{"\xC3", "\xC3"},            // a cut sequence is kept
           Case{"a\xC3(b", "a\xC3(b"},      // so is an invalid one
           Case{"", ""},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(plegar_busqueda(c.in), c.out);
  }
}

}  // namespace
}  // namespace orvalis
