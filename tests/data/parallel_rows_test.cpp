#include "data/parallel_rows.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace orvalis {
namespace {

using Fila = std::vector<std::optional<std::string>>;

Fila copia(CompatCursor::TextCells cells) {
  Fila f;
  for (const auto& c : cells) f.push_back(c ? std::optional<std::string>(*c) : std::nullopt);
  return f;
}

// `n` rows of a number, a text that is null every third row, an empty
// text and one of several bytes.
CompatCursor filas(CompatConnection& conn, int n) {
  return conn.execute(
      "WITH RECURSIVE s(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM s WHERE x + 1 < ?) SELECT x, "
      "CASE WHEN x % 3 = 0 THEN NULL ELSE 'fila ' || x END, '', 'Peña ' || x FROM s WHERE ? > 0",
      {n, n});
}

TEST(BuildRowsInParallelTest, GivesTheRowsInTheResultsOrderWhateverTheChunksAndHelpers) {
  CompatConnection conn = open_sqlite(":memory:");
  // Row counts around the first rows built in place and the chunks after.
  for (const int n : {0, 1, 6, 7, 8, 14, 15, 100, 1000}) {
    std::vector<Fila> esperadas;
    filas(conn, n).for_each_text_row(
        [&](CompatCursor::TextCells cells) { esperadas.push_back(copia(cells)); });
    ASSERT_EQ(esperadas.size(), static_cast<std::size_t>(n));
    for (const std::size_t helpers : {0, 1, 3}) {
      CompatCursor cur = filas(conn, n);
      EXPECT_EQ(build_rows_in_parallel(cur, copia, {7, helpers}), esperadas)
          << n << " rows, " << helpers << " helpers";
    }
  }
}

TEST(BuildRowsInParallelTest, AFailureOfABuildOrOfTheCursorReachesTheCaller) {
  CompatConnection conn = open_sqlite(":memory:");
  for (const int mala : {3, 50, 999}) {  // in the first rows, in a chunk, in the last one
    CompatCursor cur = filas(conn, 1000);
    EXPECT_THROW(build_rows_in_parallel(cur,
                                        [&](CompatCursor::TextCells cells) {
                                          if (cells[0] == std::to_string(mala))
                                            throw std::runtime_error("mala");
                                          return copia(cells);
                                        },
                                        {7, 3}),
                 std::runtime_error)
        << mala;
  }
  // The statement itself failing at its 500th row (an integer overflow).
  CompatCursor cur = conn.execute(
      "WITH RECURSIVE s(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM s WHERE x + 1 < 1000) SELECT "
      "CASE WHEN x = 500 THEN abs(-9223372036854775807 - 1) ELSE x END FROM s");
  EXPECT_THROW(build_rows_in_parallel(cur, copia, {7, 3}), DbError);
}

}  // namespace
}  // namespace orvalis
