// The document model of our PDF layout engine: paragraph styles, styled
// two-or-more-column tables, spacers, and the page they flow over. A
// Document is a list of these blocks, top to bottom; render_pdf
// (pdf_writer.h) lays them out over as many A4 pages as they need.
//
// Texts are UTF-8. They print in the standard fonts Helvetica and
// Helvetica-Bold in the WinAnsi (CP1252) encoding, so every Spanish letter
// prints; a character those fonts cannot show prints as "?". Nothing in a
// text is markup: "<", ">" and "&" print as typed. A line break ("\n")
// starts a new line; runs of spaces print as one space.
//
// Lengths are PDF points (1/72 inch). Plain values; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orvalis::pdf {

// 1 cm and 1 inch in points.
inline constexpr float kCm = 72.0f / 2.54f;
inline constexpr float kInch = 72.0f;

struct Color {
  float r = 0, g = 0, b = 0;  // 0..1 each

  // 0xRRGGBB, as in "#27ae60".
  static constexpr Color hex(std::uint32_t rgb) {
    return {static_cast<float>((rgb >> 16) & 0xff) / 255.0f,
            static_cast<float>((rgb >> 8) & 0xff) / 255.0f,
            static_cast<float>(rgb & 0xff) / 255.0f};
  }
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

enum class Font { kHelvetica, kHelveticaBold };
enum class Align { kLeft, kCenter, kRight };

struct ParagraphStyle {
  Font font = Font::kHelvetica;
  float size = 10;     // font size
  float leading = 12;  // distance between the baselines of two lines
  Color color;
  // Filled band behind the paragraph: as tall as its lines, from the left
  // indent to the right edge of the text column; the text starts at the
  // band's left edge.
  std::optional<Color> background;
  Align align = Align::kLeft;
  float space_before = 0;  // dropped at the top of a page
  float space_after = 0;
  float left_indent = 0;
  // Moves the paragraph to the next page when it would end a page with
  // nothing of the block that follows it (a heading and its first line).
  bool keep_with_next = false;
};

struct Paragraph {
  std::string text;
  ParagraphStyle style;
};

// Vertical white space; dropped at the top of a page and where it reaches
// past the bottom of one.
struct Spacer {
  float height = 0;
};

struct TableCell {
  std::string text;
  Font font = Font::kHelvetica;
  float size = 10;
  Color color;
};

struct TableRow {
  std::vector<TableCell> cells;  // one per column; missing cells are empty
  std::optional<Color> background;
  float leading = 12;  // line height of the row's texts
};

// Line width and colour of a grid or a frame; width 0 draws nothing.
struct Stroke {
  float width = 0;
  Color color;
};

// A table of fixed column widths, centred in the text column. Cell texts
// are left-aligned, wrapped to the column width less the padding, and
// vertically centred in their row. A row that does not fit on the page
// moves to the next one whole; only a row taller than a whole page is
// split, and then between two lines of text, never through one.
struct Table {
  std::vector<float> column_widths;
  std::vector<TableRow> rows;
  float padding = 8;  // on each side of every cell
  Stroke grid;        // around and between all cells
  Stroke frame;       // around the whole table, drawn over the grid
};

using Block = std::variant<Paragraph, Spacer, Table>;

// The page: its size and the margins of its text column. Defaults: A4
// portrait (210 by 297 mm), 2 cm margins, and the text column inset by a
// further 6 pt on each side.
struct PageSetup {
  float width = 21.0f * kCm;
  float height = 29.7f * kCm;
  float margin = 2.0f * kCm;
  float inset = 6.0f;

  float column_left() const { return margin + inset; }
  float column_right() const { return width - margin - inset; }
  float column_width() const { return column_right() - column_left(); }
  float column_top() const { return height - margin - inset; }
  float column_bottom() const { return margin + inset; }
  float column_height() const { return column_top() - column_bottom(); }
};

// The document's information dictionary (UTF-8; empty entries are left out).
struct DocumentInfo {
  std::string title;
  std::string author;
  std::string subject;
  std::string creator;
};

struct Document {
  PageSetup page;
  DocumentInfo info;
  std::vector<Block> blocks;

  void add(Paragraph p) { blocks.emplace_back(std::move(p)); }
  void add(Spacer s) { blocks.emplace_back(s); }
  void add(Table t) { blocks.emplace_back(std::move(t)); }
  void paragraph(std::string text, const ParagraphStyle& style) {
    blocks.emplace_back(Paragraph{std::move(text), style});
  }
  void space(float height) { blocks.emplace_back(Spacer{height}); }
};

}  // namespace orvalis::pdf
