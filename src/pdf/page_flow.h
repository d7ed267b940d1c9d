// Page flow: lays a Document's blocks out over pages, top to bottom, and
// gives what each page draws, in page coordinates (points, origin at the
// bottom left). Pure: the fonts' metrics come in, nothing is drawn here
// (pdf_writer.cpp draws the result). Thread-safe.
//
// Rules, in the text column of PageSetup:
// - A paragraph's lines follow each other `leading` apart; a paragraph
//   that reaches the bottom goes on at the top of the next page between
//   two of its lines, its band (background) drawn on each page behind the
//   lines there. A paragraph marked keep_with_next starts a new page when
//   it and the first line of what follows would not fit together (chains
//   of such paragraphs count as one block, up to a page's height).
// - Space before a block is dropped at the top of a page; a spacer is
//   dropped there too, and where it reaches past the bottom of a page.
// - Table rows are placed whole: a row that does not fit starts the next
//   page. A row taller than a page is split between lines of text. The
//   grid and the frame are drawn around the rows on each page.
#pragma once

#include <string>
#include <vector>

#include "pdf/layout.h"
#include "pdf/text_metrics.h"

namespace orvalis::pdf {

struct TextRun {
  float x = 0;
  float baseline = 0;
  Font font = Font::kHelvetica;
  float size = 0;
  Color color;
  std::string text;  // WinAnsi bytes, one line
};

struct FilledRect {
  float x = 0, y = 0, width = 0, height = 0;  // (x, y): bottom left corner
  Color color;
};

struct StrokedLine {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  Stroke stroke;
};

struct StrokedRect {
  float x = 0, y = 0, width = 0, height = 0;
  Stroke stroke;
};

// One page's drawing, in the order it is painted: fills, then texts, then
// grid lines, then frames.
struct PageContent {
  std::vector<FilledRect> fills;
  std::vector<TextRun> texts;
  std::vector<StrokedLine> lines;
  std::vector<StrokedRect> frames;
};

// The pages of `document`: at least one (empty for a document without
// blocks).
std::vector<PageContent> flow_pages(const Document& document, const FontSet& fonts);

}  // namespace orvalis::pdf
