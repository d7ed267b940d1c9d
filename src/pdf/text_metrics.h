// Font metrics of the standard fonts and the word wrapping that uses them.
// The widths come from the PDF library's own tables for the fonts
// (pdf_writer.cpp fills a FontSet when a document is rendered), so a line
// is measured exactly as it will print. Plain values and pure functions;
// thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/layout.h"

namespace orvalis::pdf {

// One font's advance widths for the 256 WinAnsi bytes and its vertical
// extent, in thousandths of the font size.
struct FontMetrics {
  std::array<float, 256> widths{};
  float ascent = 718;   // above the baseline
  float descent = 207;  // below the baseline (positive)

  // Width in points of WinAnsi text at `size`.
  float width(std::string_view winansi, float size) const;
  // Distance from the top of a line box `leading` tall to the baseline that
  // centres the font's extent in it.
  float baseline_offset(float size, float leading) const;
};

struct FontSet {
  FontMetrics regular;  // Helvetica
  FontMetrics bold;     // Helvetica-Bold
  const FontMetrics& operator[](Font f) const { return f == Font::kHelveticaBold ? bold : regular; }
};

// WinAnsi text as lines no wider than `max_width` points: a line break
// ("\n") always ends a line (an empty line stays, as an empty line); within
// a line, words are separated by single spaces (runs of spaces and the
// spaces at either end are dropped) and go onto the current line while it
// stays within the width. A word wider than `max_width` on its own is cut
// between characters, at least one character a line. Empty text gives no
// lines.
std::vector<std::string> wrap_lines(std::string_view winansi, const FontMetrics& font, float size,
                                    float max_width);

}  // namespace orvalis::pdf
