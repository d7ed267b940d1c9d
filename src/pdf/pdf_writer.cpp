/*
 * Turns a Document into PDF bytes by driving libharu. render_pdf opens a libharu document with
 * both fonts, measures those fonts, lets flow_pages split the blocks into pages with the
 * measurements, paints the pages in order and copies the saved file out of libharu's memory
 * stream. libharu reports failures through on_error, which records them in the ErrorState that
 * belongs to the document; check, called between the stages, turns a recorded failure into a
 * PdfError.
 */
#include "pdf/pdf_writer.h"

#include <hpdf.h>

#include <cstdio>
#include <memory>

#include "pdf/page_flow.h"
#include "pdf/winansi.h"

namespace orvalis::pdf {
namespace {

// The first error libharu reports for a document. libharu calls the
// handler and then returns an error status from the failing function; the
// document refuses further work, so checking once per page suffices.
struct ErrorState {
  HPDF_STATUS code = HPDF_OK;
  HPDF_STATUS detail = 0;
};

void on_error(HPDF_STATUS code, HPDF_STATUS detail, void* user_data) {
  auto* state = static_cast<ErrorState*>(user_data);
  // Errors that follow the first are often only its consequences, so they must not overwrite the
  // cause. The handler records and returns instead of throwing, which keeps C++ exceptions from
  // passing through libharu's C frames.
  if (state->code == HPDF_OK) {
    state->code = code;
    state->detail = detail;
  }
}

struct DocDeleter {
  // Freeing the document also releases its pages and fonts, so no HPDF_Page or HPDF_Font handle
  // may be used after this.
  void operator()(HPDF_Doc doc) const { HPDF_Free(doc); }
};
using DocPtr = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, DocDeleter>;

void check(const ErrorState& state) {
  if (state.code == HPDF_OK) return;
  char text[96];
  std::snprintf(text, sizeof text, "error de la biblioteca PDF (código 0x%04X, detalle %u)",
                static_cast<unsigned>(state.code), static_cast<unsigned>(state.detail));
  throw PdfError(text);
}

struct Fonts {
  HPDF_Font regular = nullptr;
  HPDF_Font bold = nullptr;
  HPDF_Font operator[](Font f) const { return f == Font::kHelveticaBold ? bold : regular; }
};

FontMetrics metrics_of(HPDF_Font font) {
  FontMetrics m;
  // Byte 0 is left at width 0: text reaches libharu as a C string, where a zero byte is the end
  // and can't be drawn.
  for (int b = 1; b < 256; ++b) {
    const auto byte = static_cast<HPDF_BYTE>(b);
    m.widths[b] = static_cast<float>(HPDF_Font_TextWidth(font, &byte, 1).width);
  }
  m.ascent = static_cast<float>(HPDF_Font_GetAscent(font));
  // libharu gives the descent as a negative number, while FontMetrics keeps it positive: -207
  // becomes 207.
  m.descent = -static_cast<float>(HPDF_Font_GetDescent(font));
  return m;
}

// The info dictionary's strings are in PDFDocEncoding, which agrees with
// WinAnsi on ASCII and on 0xA0-0xFF only.
std::string pdfdoc_text(std::string_view utf8) {
  std::string s = to_winansi(utf8);
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    // "€" is 0x80 in WinAnsi but another character in PDFDocEncoding, so it becomes "?", while "ñ"
    // (0xF1) is the same in both and stays.
    if ((u >= 0x80 && u < 0xA0) || c == '\n') c = '?';
  }
  return s;
}

void set_info(HPDF_Doc doc, const DocumentInfo& info) {
  const std::pair<HPDF_InfoType, const std::string*> entries[] = {
      {HPDF_INFO_TITLE, &info.title},
      {HPDF_INFO_AUTHOR, &info.author},
      {HPDF_INFO_SUBJECT, &info.subject},
      {HPDF_INFO_CREATOR, &info.creator}};
  for (const auto& [type, value] : entries) {
    // An empty field leaves its entry out of the info dictionary instead of writing a blank one.
    if (!value->empty()) HPDF_SetInfoAttr(doc, type, pdfdoc_text(*value).c_str());
  }
}

void draw_page(HPDF_Page page, const PageContent& content, const Fonts& fonts) {
  for (const FilledRect& r : content.fills) {
    HPDF_Page_SetRGBFill(page, r.color.r, r.color.g, r.color.b);
    HPDF_Page_Rectangle(page, r.x, r.y, r.width, r.height);
    HPDF_Page_Fill(page);
  }
  // PDF doesn't allow paths to be built or painted inside a text object, so the rectangles are
  // finished before BeginText and the lines wait until after EndText.
  if (!content.texts.empty()) {
    HPDF_Page_BeginText(page);
    HPDF_Font current_font = nullptr;
    float current_size = 0;
    // The fill colour is shared by rectangles and text, so the first run must set its own or it
    // would take the colour of the last rectangle. Later runs set font or colour only when it
    // changes, which keeps the page content small.
    bool have_color = false;
    Color current_color;
    for (const TextRun& t : content.texts) {
      if (t.text.empty()) continue;
      if (fonts[t.font] != current_font || t.size != current_size) {
        current_font = fonts[t.font];
        current_size = t.size;
        HPDF_Page_SetFontAndSize(page, current_font, current_size);
      }
      if (!have_color || !(t.color == current_color)) {
        current_color = t.color;
        have_color = true;
        HPDF_Page_SetRGBFill(page, t.color.r, t.color.g, t.color.b);
      }
      HPDF_Page_TextOut(page, t.x, t.baseline, t.text.c_str());
    }
    HPDF_Page_EndText(page);
  }
  for (const StrokedLine& l : content.lines) {
    HPDF_Page_SetLineWidth(page, l.stroke.width);
    HPDF_Page_SetRGBStroke(page, l.stroke.color.r, l.stroke.color.g, l.stroke.color.b);
    HPDF_Page_MoveTo(page, l.x1, l.y1);
    HPDF_Page_LineTo(page, l.x2, l.y2);
    HPDF_Page_Stroke(page);
  }
  for (const StrokedRect& r : content.frames) {
    HPDF_Page_SetLineWidth(page, r.stroke.width);
    HPDF_Page_SetRGBStroke(page, r.stroke.color.r, r.stroke.color.g, r.stroke.color.b);
    HPDF_Page_Rectangle(page, r.x, r.y, r.width, r.height);
    HPDF_Page_Stroke(page);
  }
}

// A libharu document with both fonts loaded.
struct OpenDoc {
  // Members are destroyed in reverse order, so errors must stay declared before doc: the handler's
  // target then still exists while HPDF_Free runs.
  ErrorState errors;
  DocPtr doc;
  Fonts fonts;
};

std::unique_ptr<OpenDoc> open_doc() {
  auto d = std::make_unique<OpenDoc>();
  // libharu keeps the address of d->errors for the document's whole life. OpenDoc is on the heap
  // so that returning it moves only the pointer and that address stays valid.
  d->doc.reset(HPDF_New(&on_error, &d->errors));
  if (!d->doc) throw PdfError("no se pudo iniciar la biblioteca PDF");
  HPDF_SetCompressionMode(d->doc.get(), HPDF_COMP_ALL);
  d->fonts.regular = HPDF_GetFont(d->doc.get(), "Helvetica", "WinAnsiEncoding");
  d->fonts.bold = HPDF_GetFont(d->doc.get(), "Helvetica-Bold", "WinAnsiEncoding");
  check(d->errors);
  return d;
}

}  // namespace

FontSet standard_font_metrics() {
  const auto d = open_doc();
  FontSet set{metrics_of(d->fonts.regular), metrics_of(d->fonts.bold)};
  check(d->errors);
  return set;
}

std::string render_pdf(const Document& document) {
  const auto d = open_doc();
  HPDF_Doc doc = d->doc.get();
  // Measured from the same font objects draw_page prints with, so line breaks match the printed
  // widths.
  const FontSet metrics{metrics_of(d->fonts.regular), metrics_of(d->fonts.bold)};
  set_info(doc, document.info);
  check(d->errors);

  for (const PageContent& content : flow_pages(document, metrics)) {
    HPDF_Page page = HPDF_AddPage(doc);
    check(d->errors);
    HPDF_Page_SetWidth(page, document.page.width);
    HPDF_Page_SetHeight(page, document.page.height);
    draw_page(page, content, d->fonts);
    check(d->errors);
  }

  HPDF_SaveToStream(doc);
  check(d->errors);
  std::string bytes(HPDF_GetStreamSize(doc), '\0');
  std::size_t filled = 0;
  // Reading to the end reports HPDF_STREAM_EOF through the handler; only
  // a short read is a failure here.
  while (filled < bytes.size()) {
    // chunk goes in as the number of bytes wanted and comes back as the number read. With 5000
    // bytes in all and 4096 read, the next pass asks for 904 and writes them at offset 4096.
    HPDF_UINT32 chunk = static_cast<HPDF_UINT32>(bytes.size() - filled);
    HPDF_ReadFromStream(doc, reinterpret_cast<HPDF_BYTE*>(bytes.data() + filled), &chunk);
    if (chunk == 0) break;
    filled += chunk;
  }
  if (filled != bytes.size()) throw PdfError("no se pudo leer el documento PDF generado");
  return bytes;
}

}  // namespace orvalis::pdf
