// The session's keys: one name for every reader and writer.
//
// Sign-in writes the program's keys (kProgramKeys) and sign-out removes
// them; the user loader rebuilds the signed-in user from them on every
// request. The sign-in manager and the flash messages keep keys of their
// own, which start with "_".
#pragma once

#include <string_view>

namespace orvalis::session_keys {

inline constexpr std::string_view kRole = "role";
inline constexpr std::string_view kActiveClinicaId = "active_clinica_id";
inline constexpr std::string_view kActiveClinicaNombre = "active_clinica_nombre";
inline constexpr std::string_view kMedicoAsignado = "medico_asignado";
inline constexpr std::string_view kConsultorio = "consultorio";
inline constexpr std::string_view kDisplayName = "display_name";
inline constexpr std::string_view kIsAdmin = "is_admin";
// The clinic's PostgreSQL connection string, when the central server gave one.
inline constexpr std::string_view kDbUrl = "db_url";
// The central server's API token for the user's administration calls.
inline constexpr std::string_view kCentralToken = "central_token";

// Every key sign-in writes, all removed at sign-out.
inline constexpr std::string_view kProgramKeys[] = {
    kRole,    kActiveClinicaId, kActiveClinicaNombre, kMedicoAsignado, kConsultorio, kDisplayName,
    kIsAdmin, kDbUrl,           kCentralToken,
};

// The sign-in manager's own keys.
inline constexpr std::string_view kUserId = "_user_id";
inline constexpr std::string_view kFresh = "_fresh";
// When the session was signed in (unix milliseconds): older than the user's
// last sign-out, it no longer counts.
inline constexpr std::string_view kSignedInAt = "_signed_in_at";
// The flash messages waiting to be shown.
inline constexpr std::string_view kFlashes = "_flashes";

}  // namespace orvalis::session_keys
