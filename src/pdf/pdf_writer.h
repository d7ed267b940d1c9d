// Renders a Document as the bytes of a PDF file with libharu: the standard
// fonts Helvetica and Helvetica-Bold in WinAnsi encoding (not embedded),
// compressed page contents, one page per page of the flow (page_flow.h).
//
// Thread-safe: each call uses a libharu document of its own.
#pragma once

#include <stdexcept>
#include <string>

#include "pdf/layout.h"
#include "pdf/text_metrics.h"

namespace orvalis::pdf {

// A failure inside the PDF library (out of memory, an invalid value). The
// message is Spanish and names the library's error code.
class PdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole PDF file. Throws PdfError.
std::string render_pdf(const Document& document);

// The metrics render_pdf lays text out with, for tests of the flow.
// Throws PdfError.
FontSet standard_font_metrics();

}  // namespace orvalis::pdf
