// The page flow with made-up metrics (every character half an em wide), on
// a small page whose text column is 180 by 180 points, so that the breaks
// fall where the test says.
#include "pdf/page_flow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdf/text_metrics.h"

namespace orvalis::pdf {
namespace {

FontSet half_em_fonts() {
  FontMetrics m;
  m.widths.fill(500);
  m.ascent = 700;
  m.descent = 200;
  return {m, m};
}

Document small_page() {
  Document d;
  d.page = {.width = 200, .height = 200, .margin = 10, .inset = 0};
  return d;
}

ParagraphStyle plain(float leading) {
  return {.font = Font::kHelvetica, .size = 10, .leading = leading};
}

// "w01 w02 ... wNN": at size 10 each word is 15 pt and a space 5 pt, so
// nine words fill a 180 pt line.
std::string words(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    if (!s.empty()) s += ' ';
    s += (i < 10 ? "w0" : "w") + std::to_string(i);
  }
  return s;
}

// Every text run of every page, in order, joined by spaces.
std::string all_text(const std::vector<PageContent>& pages) {
  std::string s;
  for (const PageContent& p : pages) {
    for (const TextRun& t : p.texts) s += (s.empty() ? "" : " ") + t.text;
  }
  return s;
}

void expect_inside_column(const Document& d, const std::vector<PageContent>& pages) {
  for (const PageContent& p : pages) {
    for (const TextRun& t : p.texts) {
      EXPECT_GE(t.baseline, d.page.column_bottom()) << t.text;
      EXPECT_LE(t.baseline + 7, d.page.column_top()) << t.text;  // the ascent stays inside
    }
    for (const FilledRect& f : p.fills) {
      EXPECT_GE(f.y, d.page.column_bottom() - 0.01f);
      EXPECT_LE(f.y + f.height, d.page.column_top() + 0.01f);
    }
  }
}

TEST(PageFlowTest, ParagraphGoesOnBetweenTwoLinesWithItsBandOnEachPage) {
  Document d = small_page();
  ParagraphStyle banded = plain(50);
  banded.background = Color::hex(0x27ae60);
  d.paragraph(words(1, 30), banded);  // four lines; three fit on a page
  const auto pages = flow_pages(d, half_em_fonts());
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].texts.size(), 3u);
  EXPECT_EQ(pages[1].texts.size(), 1u);
  EXPECT_EQ(pages[0].texts[0].text, words(1, 9));
  EXPECT_EQ(all_text(pages), words(1, 30));
  ASSERT_EQ(pages[0].fills.size(), 1u);
  ASSERT_EQ(pages[1].fills.size(), 1u);
  EXPECT_FLOAT_EQ(pages[0].fills[0].height, 150);
  EXPECT_FLOAT_EQ(pages[1].fills[0].height, 50);
  EXPECT_FLOAT_EQ(pages[1].fills[0].y + 50, d.page.column_top());  // starts at the top
  expect_inside_column(d, pages);
}

TEST(PageFlowTest, SpaceIsDroppedAtTheTopOfAPage) {
  Document d = small_page();
  ParagraphStyle spaced = plain(20);
  spaced.space_before = 30;
  d.space(40);
  d.paragraph("uno", spaced);      // first on the page: no spacer, no space before
  d.paragraph("dos", plain(140));  // fills the page to 160 of 180
  d.space(25);                     // reaches past the bottom: dropped
  d.paragraph("tres", spaced);     // the next page's first: at its top
  const auto pages = flow_pages(d, half_em_fonts());
  ASSERT_EQ(pages.size(), 2u);
  const FontMetrics& m = half_em_fonts().regular;
  EXPECT_FLOAT_EQ(pages[0].texts[0].baseline, d.page.column_top() - m.baseline_offset(10, 20));
  ASSERT_EQ(pages[1].texts.size(), 1u);
  EXPECT_EQ(pages[1].texts[0].text, "tres");
  EXPECT_FLOAT_EQ(pages[1].texts[0].baseline, d.page.column_top() - m.baseline_offset(10, 20));
}

TEST(PageFlowTest, CentredAndRightAlignedLinesSitInTheirColumnPart) {
  Document d = small_page();
  ParagraphStyle centred = plain(20);
  centred.align = Align::kCenter;
  centred.left_indent = 20;
  ParagraphStyle right = plain(20);
  right.align = Align::kRight;
  d.paragraph("abcd", centred);  // 20 pt wide in 160 pt from x = 30
  d.paragraph("abcd", right);
  const auto pages = flow_pages(d, half_em_fonts());
  ASSERT_EQ(pages[0].texts.size(), 2u);
  EXPECT_FLOAT_EQ(pages[0].texts[0].x, 30 + 70);
  EXPECT_FLOAT_EQ(pages[0].texts[1].x, 190 - 20);
}

// A two-column table whose row `i` holds "rNa" and two lines "rNb\nrNc".
Table two_line_rows(int rows) {
  Table t;
  t.column_widths = {60, 100};
  t.padding = 5;
  t.grid = {0.5f, Color::hex(0x808080)};
  t.frame = {2, Color::hex(0x27ae60)};
  for (int i = 1; i <= rows; ++i) {
    const std::string n = std::to_string(i);
    t.rows.push_back({{{"r" + n + "a"}, {"r" + n + "b\nr" + n + "c"}}, std::nullopt, 20});
  }
  return t;
}

TEST(PageFlowTest, TableRowThatDoesNotFitMovesWholeAndEachPageIsFramed) {
  Document d = small_page();
  d.paragraph("antes", plain(60));
  d.add(two_line_rows(5));  // rows 50 pt tall: two after the paragraph, three on page 2
  const auto pages = flow_pages(d, half_em_fonts());
  ASSERT_EQ(pages.size(), 2u);
  // Each row's three texts on one page, the rows in order.
  EXPECT_EQ(all_text({pages[0]}), "antes r1a r1b r1c r2a r2b r2c");
  EXPECT_EQ(all_text({pages[1]}), "r3a r3b r3c r4a r4b r4c r5a r5b r5c");
  for (const PageContent& p : pages) {
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_GE(p.frames[0].y, d.page.column_bottom() - 0.01f);
  }
  EXPECT_FLOAT_EQ(pages[0].frames[0].height, 100);
  EXPECT_FLOAT_EQ(pages[1].frames[0].height, 150);
  // Centred in the column: (180 - 160) / 2 from its left edge.
  EXPECT_FLOAT_EQ(pages[0].frames[0].x, 20);
  // The one-line cell is centred against the two-line one.
  const TextRun& a = pages[1].texts[0];
  const TextRun& b = pages[1].texts[1];
  const TextRun& c = pages[1].texts[2];
  EXPECT_FLOAT_EQ(a.baseline, (b.baseline + c.baseline) / 2);
  EXPECT_FLOAT_EQ(a.x, 25);
  EXPECT_FLOAT_EQ(b.x, 85);
  expect_inside_column(d, pages);
}

TEST(PageFlowTest, RowTallerThanAPageIsSplitBetweenLinesOnly) {
  Document d = small_page();
  Table t = two_line_rows(0);
  std::string lines;
  for (int i = 1; i <= 20; ++i) lines += (i > 1 ? "\n" : "") + std::string("l") + std::to_string(i);
  t.rows.push_back({{{"izq"}, {lines}}, Color::hex(0xf8f9fa), 20});
  d.add(t);
  const auto pages = flow_pages(d, half_em_fonts());
  // (180 - 2 * 5) / 20: eight lines a page.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(all_text({pages[0]}), "izq l1 l2 l3 l4 l5 l6 l7 l8");
  EXPECT_EQ(all_text({pages[1]}), "l9 l10 l11 l12 l13 l14 l15 l16");
  EXPECT_EQ(all_text({pages[2]}), "l17 l18 l19 l20");
  for (const PageContent& p : pages) EXPECT_EQ(p.frames.size(), 1u);
  expect_inside_column(d, pages);
}

TEST(PageFlowTest, HeadingsKeepWithTheFirstLineOfTheirText) {
  ParagraphStyle heading = plain(20);
  heading.keep_with_next = true;
  heading.space_after = 5;
  {
    Document d = small_page();
    d.paragraph("relleno", plain(140));  // 40 pt left
    d.paragraph("titulo", heading);      // 25 pt with its space after
    d.paragraph("texto", plain(20));     // would not fit after it
    const auto pages = flow_pages(d, half_em_fonts());
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(all_text({pages[1]}), "titulo texto");
  }
  {
    // A chain of two headings moves together.
    Document d = small_page();
    d.paragraph("relleno", plain(120));  // 60 pt left
    d.paragraph("fecha", heading);
    d.space(5);
    d.paragraph("etiqueta", heading);
    d.paragraph("texto", plain(20));  // 25 + 5 + 25 + 20 = 75 > 60
    const auto pages = flow_pages(d, half_em_fonts());
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(all_text({pages[1]}), "fecha etiqueta texto");
  }
  {
    // A heading that fits with its first line stays.
    Document d = small_page();
    d.paragraph("relleno", plain(120));
    d.paragraph("titulo", heading);
    d.paragraph("texto uno", plain(20));
    const auto pages = flow_pages(d, half_em_fonts());
    ASSERT_EQ(pages.size(), 1u);
  }
}

TEST(PageFlowTest, WrapsByWidthCollapsesSpacesAndCutsWordsWiderThanALine) {
  const FontMetrics m = half_em_fonts().regular;  // 5 pt a character at size 10
  const struct {
    std::string text;
    float width;
    std::vector<std::string> lines;
  } cases[] = {
      {"", 100, {}},
      {"abcd efgh", 45, {"abcd efgh"}},  // exactly as wide as the line
      {"abcd efgh", 44, {"abcd", "efgh"}},
      {"  abcd    efgh  ", 100, {"abcd efgh"}},
      {"uno\n\ndos", 100, {"uno", "", "dos"}},     // an empty line stays
      {"abcdefghij", 20, {"abcd", "efgh", "ij"}},  // cut between characters
      {"ab abcdefghij", 20, {"ab", "abcd", "efgh", "ij"}},
      {"abc", 1, {"a", "b", "c"}},  // at least one character a line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " @" + std::to_string(c.width));
    EXPECT_EQ(wrap_lines(c.text, m, 10, c.width), c.lines);
  }
}

}  // namespace
}  // namespace orvalis::pdf
