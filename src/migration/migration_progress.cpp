#include "migration/migration_progress.h"

#include <algorithm>

namespace orvalis {

namespace {

constexpr int kAnchoBarra = 30;
constexpr std::size_t kAnchoEtapa = 19;  // "auditoria_descargas"

}  // namespace

void MigrationProgress::begin(std::string_view etapa, std::int64_t total) {
  etapa_ = std::string(etapa);
  total_ = std::max<std::int64_t>(total, 0);
  hechos_ = 0;
  mostrado_ = -1;
  draw();
}

void MigrationProgress::advance(std::int64_t hechos) {
  hechos_ = std::clamp<std::int64_t>(hechos, 0, total_);
  draw();
}

void MigrationProgress::end() {
  hechos_ = total_;
  draw();
  if (terminal_) out_ << '\n';
  out_.flush();
}

void MigrationProgress::draw() {
  const double parte = total_ == 0 ? 1.0 : static_cast<double>(hechos_) / total_;
  if (terminal_) {
    // Redrawn only when a column of the bar changes: a table of 100 000
    // rows writes a few dozen updates, not one per batch.
    const int columnas = static_cast<int>(parte * kAnchoBarra);
    if (columnas == mostrado_ && hechos_ != total_) return;
    mostrado_ = columnas;
    // Stage names padded alike, so the bars of the stages line up.
    out_ << '\r' << etapa_
         << std::string(etapa_.size() < kAnchoEtapa ? kAnchoEtapa - etapa_.size() : 0, ' ') << " ["
         << std::string(columnas, '#') << std::string(kAnchoBarra - columnas, '.') << "] "
         << hechos_ << "/" << total_ << std::flush;
    return;
  }
  // Plain lines: the start, each further tenth, and the end, once each.
  const int decimos = static_cast<int>(parte * 10);
  if (decimos == mostrado_) return;
  mostrado_ = decimos;
  out_ << etapa_ << ": " << hechos_ << " de " << total_ << '\n';
}

}  // namespace orvalis
