/*
 * Turns a document's blocks into pages of positioned texts, fills, lines and frames. A first pass
 * wraps and measures the blocks into prepared items; a second, from the end, works out how much
 * room the keep_with_next paragraphs need. Flow then places the items in order, moving a cursor
 * down the text column and starting pages as they fill. The prepared items point into the
 * document, which must stay unchanged until the pages are returned.
 */
#include "pdf/page_flow.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "pdf/winansi.h"

namespace orvalis::pdf {
namespace {

// Tolerance for heights summed in floating point: a block that fills the
// page exactly still fits.
constexpr float kEpsilon = 0.01f;

// A paragraph wrapped to its usable width. `lines` holds WinAnsi bytes, and widths[i] is the
// measured width of lines[i], kept for alignment.
struct PreparedParagraph {
  const ParagraphStyle* style = nullptr;
  std::vector<std::string> lines;
  std::vector<float> widths;
  float width = 0;      // of the text column part it may use
  float keep_need = 0;  // height that must fit for keep_with_next, 0: none
  float height() const { return static_cast<float>(lines.size()) * style->leading; }
};

struct PreparedCell {
  const TableCell* cell = nullptr;
  std::vector<std::string> lines;
};

// `max_lines` is the line count of the tallest cell; it sets the row's height and is the range
// split_row walks through.
struct PreparedRow {
  const TableRow* row = nullptr;
  std::vector<PreparedCell> cells;  // one per column
  std::size_t max_lines = 0;
  float height = 0;
};

struct PreparedTable {
  const Table* table = nullptr;
  std::vector<PreparedRow> rows;
  float left = 0;
  float width = 0;
};

using Prepared = std::variant<PreparedParagraph, Spacer, PreparedTable>;

PreparedParagraph prepare(const Paragraph& p, const PageSetup& page, const FontSet& fonts) {
  PreparedParagraph out;
  out.style = &p.style;
  // The indent narrows the wrapping width, so the right edge stays at the column's edge.
  out.width = page.column_width() - p.style.left_indent;
  const FontMetrics& font = fonts[p.style.font];
  out.lines = wrap_lines(to_winansi(p.text), font, p.style.size, out.width);
  out.widths.reserve(out.lines.size());
  for (const std::string& line : out.lines) out.widths.push_back(font.width(line, p.style.size));
  return out;
}

PreparedTable prepare(const Table& t, const PageSetup& page, const FontSet& fonts) {
  PreparedTable out;
  out.table = &t;
  for (const float w : t.column_widths) out.width += w;
  // A 400 pt table in the default 469.9 pt column starts about 35 pt inside it. A wider table
  // gives a negative shift and sticks out equally on both sides.
  out.left = page.column_left() + (page.column_width() - out.width) / 2.0f;
  // Static because the prepared cells keep a pointer to it after this function returns.
  static const TableCell kEmpty;
  for (const TableRow& row : t.rows) {
    PreparedRow pr;
    pr.row = &row;
    for (std::size_t c = 0; c < t.column_widths.size(); ++c) {
      // The column widths decide the number of cells: missing ones are filled in as empty, and
      // those beyond the last column are not printed.
      const TableCell& cell = c < row.cells.size() ? row.cells[c] : kEmpty;
      PreparedCell pc;
      pc.cell = &cell;
      pc.lines = wrap_lines(to_winansi(cell.text), fonts[cell.font], cell.size,
                            t.column_widths[c] - 2 * t.padding);
      pr.max_lines = std::max(pr.max_lines, pc.lines.size());
      pr.cells.push_back(std::move(pc));
    }
    // Two lines of leading 12 with padding 8 make 2 * 12 + 2 * 8 = 40 pt.
    pr.height = static_cast<float>(pr.max_lines) * row.leading + 2 * t.padding;
    out.rows.push_back(std::move(pr));
  }
  return out;
}

// The height a keep_with_next paragraph at `i` needs together with the
// start of what follows it: the paragraph, its space after, the spacers
// after it, and the following paragraph's space before and first line (or
// the whole following block when it keeps with its own next one), or a
// following table's first row. `items` after `i` already have keep_need.
float keep_need(const std::vector<Prepared>& items, std::size_t i) {
  const auto& p = std::get<PreparedParagraph>(items[i]);
  // The paragraph's own space before is left out; Flow::paragraph adds it when it compares. A 16
  // pt heading with 6 after, a 4 pt spacer and a text with 2 before and leading 12 need 16 + 6 + 4
  // + 2 + 12 = 40.
  float need = p.height() + p.style->space_after;
  for (std::size_t j = i + 1; j < items.size(); ++j) {
    if (const auto* s = std::get_if<Spacer>(&items[j])) {
      need += s->height;
      continue;
    }
    if (const auto* q = std::get_if<PreparedParagraph>(&items[j])) {
      if (q->lines.empty()) continue;
      // A following paragraph that itself keeps with its next contributes its whole need, so a
      // chain of headings moves together.
      need += q->style->space_before + (q->keep_need > 0 ? q->keep_need : q->style->leading);
    } else if (const auto* t = std::get_if<PreparedTable>(&items[j])) {
      if (!t->rows.empty()) need += t->rows.front().height;
    }
    break;
  }
  return need;
}

// Places prepared blocks in document order. There is at least one page from construction on, so
// page() has a page to return, and an empty document gives one blank page. `cursor_` and `at_top_`
// describe the last page and are reset together by new_page().
class Flow {
 public:
  Flow(const PageSetup& page, const FontSet& fonts) : page_(page), fonts_(fonts) {
    pages_.emplace_back();
  }

  void paragraph(const PreparedParagraph& p) {
    const ParagraphStyle& st = *p.style;
    if (p.lines.empty()) {
      if (!at_top_) cursor_ += st.space_before + st.space_after;
      return;
    }
    // Moving helps only if the group fits on an empty page; otherwise it starts here and breaks
    // normally. With a 716.5 pt column, the cursor at 690, 6 before and a need of 40, the sum is
    // 736, so the paragraph moves.
    if (!at_top_ && p.keep_need > 0 && p.keep_need <= page_.column_height() &&
        cursor_ + st.space_before + p.keep_need > page_.column_height() + kEpsilon) {
      new_page();
    }
    // Tested again because the break above may have put the paragraph at the top, where this space
    // is dropped.
    if (!at_top_) cursor_ += st.space_before;
    std::size_t next = 0;
    while (next < p.lines.size()) {
      // Signed, since space after the previous block may have pushed the cursor past the bottom
      // and made room() negative. The tolerance keeps rounding from losing a line: 47.999 / 12 is
      // just under 4 and still gives 4.
      auto fit = static_cast<std::ptrdiff_t>(std::floor(room() / st.leading + kEpsilon));
      if (fit <= 0) {
        if (!at_top_) {
          new_page();
          continue;
        }
        fit = 1;  // a line taller than the page: it goes where it can
      }
      const std::size_t count = std::min(static_cast<std::size_t>(fit), p.lines.size() - next);
      place_lines(p, next, count);
      next += count;
      // A new page is started only for remaining lines, so a paragraph that ends exactly at the
      // bottom adds none.
      if (next < p.lines.size()) new_page();
    }
    cursor_ += st.space_after;
  }

  void spacer(const Spacer& s) {
    if (at_top_) return;
    // The part that does not fit is not carried over to the new page.
    if (cursor_ + s.height > page_.column_height() + kEpsilon) {
      new_page();
      return;
    }
    cursor_ += s.height;
  }

  void table(const PreparedTable& t) {
    open_fragment();
    for (const PreparedRow& row : t.rows) {
      if (row.height <= page_.column_height() + kEpsilon) {
        // At the top the row is placed without a break, as it is known to fit on an empty page.
        if (!at_top_ && row.height > room() + kEpsilon) table_page_break(t);
        // place_row adds the padding itself, so it is given the height of the text alone.
        place_row(t, row, 0, row.max_lines, (row.height - 2 * t.table->padding), true);
      } else {
        split_row(t, row);
      }
    }
    close_fragment(t);
  }

  // Empties the flow, so it has to be the last call.
  std::vector<PageContent> take() { return std::move(pages_); }

 private:
  float room() const { return page_.column_height() - cursor_; }
  // The cursor counts downwards from the column's top, while PDF coordinates grow upwards.
  float y(float distance) const { return page_.column_top() - distance; }
  PageContent& page() { return pages_.back(); }

  void new_page() {
    pages_.emplace_back();
    cursor_ = 0;
    at_top_ = true;
  }

  void place_lines(const PreparedParagraph& p, std::size_t first, std::size_t count) {
    const ParagraphStyle& st = *p.style;
    const float left = page_.column_left() + st.left_indent;
    const float height = static_cast<float>(count) * st.leading;
    if (st.background) {
      // Drawn before the loop moves the cursor. The rectangle is given by its lower left corner,
      // hence the cursor plus the height.
      page().fills.push_back({left, y(cursor_ + height), p.width, height, *st.background});
    }
    const float offset = fonts_[st.font].baseline_offset(st.size, st.leading);
    for (std::size_t i = first; i < first + count; ++i) {
      float x = left;
      // A 100 pt line in a 400 pt width moves 150 to be centred, or 300 to be right-aligned.
      if (st.align == Align::kCenter) x += (p.width - p.widths[i]) / 2.0f;
      if (st.align == Align::kRight) x += p.width - p.widths[i];
      page().texts.push_back({x, y(cursor_ + offset), st.font, st.size, st.color, p.lines[i]});
      cursor_ += st.leading;
    }
    at_top_ = false;
  }

  // Places lines [first, first + count) of every cell of `row` as one row
  // `text_height` tall (plus padding) at the cursor: centred vertically
  // when the row is whole, from the top when it is a piece of a split row.
  void place_row(const PreparedTable& t, const PreparedRow& row, std::size_t first,
                 std::size_t count, float text_height, bool centred) {
    const Table& table = *t.table;
    const float height = text_height + 2 * table.padding;
    const float top = cursor_;
    if (row.row->background) {
      page().fills.push_back({t.left, y(top + height), t.width, height, *row.row->background});
    }
    float x = t.left;
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
      const PreparedCell& cell = row.cells[c];
      const std::size_t shown =
          first < cell.lines.size() ? std::min(count, cell.lines.size() - first) : 0;
      const float block = static_cast<float>(shown) * row.row->leading;
      // In a row with 36 pt of text, a single 12 pt line starts (36 - 12) / 2 = 12 pt below the
      // padding.
      float line_top = top + table.padding + (centred ? (text_height - block) / 2.0f : 0.0f);
      const float offset =
          fonts_[cell.cell->font].baseline_offset(cell.cell->size, row.row->leading);
      for (std::size_t i = first; i < first + shown; ++i) {
        page().texts.push_back({x + table.padding, y(line_top + offset), cell.cell->font,
                                cell.cell->size, cell.cell->color, cell.lines[i]});
        line_top += row.row->leading;
      }
      x += table.column_widths[c];
    }
    // A row draws its top line and the verticals. Its bottom line is the next row's top one or
    // comes from close_fragment, so shared edges are drawn once.
    if (table.grid.width > 0) {
      page().lines.push_back({t.left, y(top), t.left + t.width, y(top), table.grid});
      float edge = t.left;
      page().lines.push_back({edge, y(top), edge, y(top + height), table.grid});
      for (const float w : table.column_widths) {
        edge += w;
        page().lines.push_back({edge, y(top), edge, y(top + height), table.grid});
      }
    }
    cursor_ += height;
    at_top_ = false;
    ++fragment_rows_;
  }

  void split_row(const PreparedTable& t, const PreparedRow& row) {
    const float leading = row.row->leading;
    const float padding = t.table->padding;
    std::size_t next = 0;
    while (next < row.max_lines) {
      // Every piece carries its own padding above and below, so both are taken off first: 100 pt
      // of room with padding 8 and leading 12 holds 84 / 12 = 7 lines.
      auto fit =
          static_cast<std::ptrdiff_t>(std::floor((room() - 2 * padding) / leading + kEpsilon));
      if (fit <= 0) {
        if (!at_top_) {
          table_page_break(t);
          continue;
        }
        // Even an empty page has no room for a line; placing one anyway keeps the loop advancing.
        fit = 1;
      }
      const std::size_t count = std::min(static_cast<std::size_t>(fit), row.max_lines - next);
      place_row(t, row, next, count, static_cast<float>(count) * leading, false);
      next += count;
      if (next < row.max_lines) table_page_break(t);
    }
  }

  // The order matters: closing draws on the current page up to the cursor, which new_page()
  // resets, and the new fragment must start from the reset cursor.
  void table_page_break(const PreparedTable& t) {
    close_fragment(t);
    new_page();
    open_fragment();
  }

  void open_fragment() {
    fragment_top_ = cursor_;
    fragment_rows_ = 0;
  }

  // The bottom grid line and the frame of the rows placed on this page.
  void close_fragment(const PreparedTable& t) {
    // Nothing of the table is on this page, as when its first row moved on at once, so no stray
    // line or frame is drawn.
    if (fragment_rows_ == 0) return;
    const Table& table = *t.table;
    if (table.grid.width > 0) {
      page().lines.push_back({t.left, y(cursor_), t.left + t.width, y(cursor_), table.grid});
    }
    if (table.frame.width > 0) {
      // The frame covers only this page's rows, so a table broken over pages gets a closed frame
      // on each page that holds part of it.
      page().frames.push_back({t.left, y(cursor_), t.width, cursor_ - fragment_top_, table.frame});
    }
    fragment_rows_ = 0;
  }

  const PageSetup& page_;
  const FontSet& fonts_;
  std::vector<PageContent> pages_;
  float cursor_ = 0;  // distance from the top of the text column
  // True until lines or a row are placed on the page; meanwhile spacing is dropped, and content
  // too tall to fit is placed anyway instead of breaking again.
  bool at_top_ = true;
  float fragment_top_ = 0;
  std::size_t fragment_rows_ = 0;
};

}  // namespace

std::vector<PageContent> flow_pages(const Document& document, const FontSet& fonts) {
  std::vector<Prepared> items;
  items.reserve(document.blocks.size());
  for (const Block& block : document.blocks) {
    if (const auto* p = std::get_if<Paragraph>(&block)) {
      items.emplace_back(prepare(*p, document.page, fonts));
    } else if (const auto* t = std::get_if<Table>(&block)) {
      items.emplace_back(prepare(*t, document.page, fonts));
    } else {
      items.emplace_back(std::get<Spacer>(block));
    }
  }
  // From the end, so that a chain of keep_with_next paragraphs adds up.
  for (std::size_t i = items.size(); i-- > 0;) {
    // Paragraphs without lines keep a need of 0 and so never force a page break.
    auto* p = std::get_if<PreparedParagraph>(&items[i]);
    if (p != nullptr && p->style->keep_with_next && !p->lines.empty()) {
      p->keep_need = keep_need(items, i);
    }
  }

  Flow flow(document.page, fonts);
  for (const Prepared& item : items) {
    if (const auto* p = std::get_if<PreparedParagraph>(&item)) {
      flow.paragraph(*p);
    } else if (const auto* t = std::get_if<PreparedTable>(&item)) {
      flow.table(*t);
    } else {
      flow.spacer(std::get<Spacer>(item));
    }
  }
  return flow.take();
}

}  // namespace orvalis::pdf
