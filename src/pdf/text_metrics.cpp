/*
 * Measures WinAnsi text and breaks it into lines greedily. wrap_lines splits the text at line
 * breaks and gives each part to wrap_one_line, which adds words while they fit and leaves a word
 * too wide for a line to cut_word. The helpers append to one shared vector, so the order of calls
 * is the order of the lines.
 */
#include "pdf/text_metrics.h"

namespace orvalis::pdf {
namespace {

// Tolerance for widths computed in floating point: a line exactly as wide
// as the column must not wrap.
constexpr float kEpsilon = 0.01f;

// Cuts a word too wide for a line into pieces that fit, appending them as
// lines; returns the last piece, which is left open for the next words.
std::string cut_word(std::string_view word, const FontMetrics& font, float size, float max_width,
                     std::vector<std::string>& lines) {
  std::string piece;
  float width = 0;
  for (const char c : word) {
    const float w = font.widths[static_cast<unsigned char>(c)] * size / 1000.0f;
    // The first character goes in whatever its width, so no piece is empty. With characters 5
    // points wide and a 12 point column, pieces hold two: a third would make 15.
    if (!piece.empty() && width + w > max_width + kEpsilon) {
      lines.push_back(std::move(piece));
      piece.clear();
      width = 0;
    }
    piece.push_back(c);
    width += w;
  }
  return piece;
}

void wrap_one_line(std::string_view text, const FontMetrics& font, float size, float max_width,
                   std::vector<std::string>& lines) {
  const float space = font.widths[' '] * size / 1000.0f;
  std::string line;
  float line_width = 0;
  std::size_t i = 0;
  bool any_word = false;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) break;
    std::size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(i, end - i);
    i = end;
    any_word = true;
    const float w = font.width(word, size);
    if (!line.empty() && line_width + space + w <= max_width + kEpsilon) {
      line.push_back(' ');
      line.append(word);
      line_width += space + w;
      continue;
    }
    if (!line.empty()) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (w <= max_width + kEpsilon) {
      line.assign(word);
      line_width = w;
    } else {
      line = cut_word(word, font, size, max_width, lines);
      // The open last piece is measured again, so that the next word can join it if there is room.
      line_width = font.width(line, size);
    }
  }
  // Text of nothing but spaces still gives one empty line, which keeps blank lines in a paragraph.
  if (!line.empty() || !any_word) lines.push_back(std::move(line));
}

}  // namespace

float FontMetrics::width(std::string_view winansi, float size) const {
  float total = 0;
  for (const char c : winansi) total += widths[static_cast<unsigned char>(c)];
  return total * size / 1000.0f;
}

float FontMetrics::baseline_offset(float size, float leading) const {
  const float extent = (ascent + descent) * size / 1000.0f;
  // With size 10, leading 14, ascent 718 and descent 207, the extent is 9.25, the gap above is
  // 2.375 and the baseline lies 9.555 below the top.
  return (leading - extent) / 2.0f + ascent * size / 1000.0f;
}

std::vector<std::string> wrap_lines(std::string_view winansi, const FontMetrics& font, float size,
                                    float max_width) {
  std::vector<std::string> lines;
  if (winansi.empty()) return lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = winansi.find('\n', start);
    wrap_one_line(
        winansi.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start),
        font, size, max_width, lines);
    if (nl == std::string_view::npos) break;
    // After a final line break, start equals the size and the empty rest gives one more line:
    // "a\n" becomes "a" and "".
    start = nl + 1;
  }
  return lines;
}

}  // namespace orvalis::pdf
